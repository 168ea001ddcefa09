// Dental-lab vendors and lab expenses: lab categories, expenses left behind by
// deleted treatment items, vendor validation and defaults, and the vendor
// markers kept in expense notes.
#include <sup/module.hpp>
#include <sup/orm.hpp>
#include <sup/py.hpp>

namespace {

namespace py = pybind11;

// Decides which lab vendor an expense belongs to and keeps that choice readable in the expense's
// note. Ids arriving in any form pass through coerce_positive_int, then the vendor row is checked,
// and a refusal is raised from a ready (status, detail) pair. Markers go the other way round:
// lab_marker_for builds the text that recover_lab_id_from_note later parses, so builder and
// patterns have to change together. The functions share one State, filled when the module loads
// and just read afterwards. Of them, backfill_lab_ids_from_markers alone changes rows and commits.
struct State {
    sup::Imported http_exception{"fastapi", "HTTPException"};
    sup::Imported select{"sqlalchemy", "select"};
    sup::Imported models{"app.models"};
    sup::Imported clockkit{"app.clockkit"};
    sup::Imported re{"re"};
    sup::Keep lab_vendor;
    sup::Keep expense;
    // These four hold bound search and sub methods of the compiled patterns, so giving the
    // module's pattern attributes another value later does not change what the functions here
    // match.
    sup::Keep unlink_search;
    sup::Keep id_marker_search;
    sup::Keep legacy_marker_search;
    sup::Keep marker_strip_sub;
    // Each err_ slot keeps a (status, detail) tuple, not an exception; http_error makes a new
    // exception from it at each raise.
    sup::Keep err_not_found;
    sup::Keep err_bucket;
    sup::Keep err_inactive;
    sup::Keep err_no_default;
    sup::Keep lab;
    sup::Keep lab_ar;
    // The opening part shared by id markers and name-only markers; it is used both to build a
    // marker and to notice one in a note.
    sup::Keep marker_prefix;
    sup::Keep colon;
    sup::Keep close;
    sup::Keep blank;
    sup::Keep empty;
};
State st;

// ---- value readings ---------------------------------------------------------

// The text form: str(value or "").
bool positive(py::handle i) {
    // The comparison can itself fail, for instance with a TypeError for None, and then returns -1
    // with the Python error set; that error is passed on and not read as false.
    int r = PyObject_RichCompareBool(i.ptr(), py::int_(0).ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The trimmed text form read as a whole integer literal: an optional sign and
// decimal digits of any script. Anything else, and any failure, reads as 0.
py::object coerce_positive_int(py::handle value) {
    // The name promises more than the result: "-5" comes back as -5, so callers still test it with
    // positive. "+7" and "007" give 7, while "12.0", "1_000" and "+" give 0.
    try {
        py::str s = sup::stripped_str_or_empty(value);
        PyObject *o = s.ptr();
        Py_ssize_t n = PyUnicode_GET_LENGTH(o);
        if (n == 0) return py::int_(0);
        int kind = PyUnicode_KIND(o);
        const void *data = PyUnicode_DATA(o);
        Py_ssize_t i = 0;
        Py_UCS4 first = PyUnicode_READ(kind, data, 0);
        if (first == '+' || first == '-') i = 1;
        if (i == n) return py::int_(0);
        // Digits are checked one by one because Python's own conversion also accepts underscores
        // between digits, which are not wanted here.
        for (; i < n; ++i)
            if (!Py_UNICODE_ISDECIMAL(PyUnicode_READ(kind, data, i))) return py::int_(0);
        return sup::steal(PyLong_FromUnicodeObject(o, 10));
    } catch (py::error_already_set &e) {
        // An ordinary failure, such as an object whose str() raises, falls through to the 0 below;
        // the errors that is_ordinary rejects go on to the caller.
        if (!sup::is_ordinary(e)) throw;
    }
    return py::int_(0);
}

[[noreturn]] void http_error(const sup::Keep &pair) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(pair.get());
    py::object exc = st.http_exception.call(t[0], t[1]);
    // The exception has to be set as Python's current error first, because error_already_set takes
    // over whatever error is pending when it is constructed.
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

using sup::first;

// int(row.id), or None when the id is empty
py::object id_or_none(py::handle row) {
    py::object id = row.attr("id");
    // An id of 0 counts as empty, just like None.
    if (!sup::truthy(id)) return py::none();
    return sup::to_int(id);
}

// ---- lab expenses -----------------------------------------------------------------

bool lab_category(py::handle value) {
    py::str text = sup::lower(sup::stripped_str_or_empty(value));
    // A substring test, so "Dental Laboratory" counts as well as "LAB", and the Arabic word also
    // matches with an article or ending attached. Lowering the text first is what makes the Latin
    // test ignore case.
    return sup::contains(text, st.lab.get()) || sup::contains(text, st.lab_ar.get());
}

py::object is_lab_expense_category(py::handle value) { return py::bool_(lab_category(value)); }

// Three gates in turn: an expense still linked to a treatment item is not orphaned, nor is one
// without the unlink mark in its note. Past those, a lab id is enough, and failing that a lab
// category or the start of a marker in the note.
py::object is_orphaned(py::handle expense) {
    py::object item = sup::getattr_or_none(expense, "related_treatment_plan_item_id");
    if (positive(sup::int_or_zero(item))) return py::bool_(false);
    py::str note = sup::str_or_empty(sup::getattr_or_none(expense, "note"));
    if (st.unlink_search.call(note).is_none()) return py::bool_(false);
    if (sup::truthy(sup::getattr_or_none(expense, "lab_id"))) return py::bool_(true);
    return py::bool_(lab_category(sup::getattr_or_none(expense, "category")) ||
                     sup::contains(note, st.marker_prefix.get()));
}

py::object first_positive_lab_id(py::handle values) {
    // Reads the values in order and stops at the first hit: (None, "-3", "0", "12", 5) gives 12.
    for (py::handle v : py::reinterpret_borrow<py::tuple>(values)) {
        py::object i = coerce_positive_int(v);
        if (positive(i)) return i;
    }
    return py::int_(0);
}

// ---- vendors ----------------------------------------------------------------------

py::object validate_id(py::handle session, py::object clean_id, bool require_active) {
    // Looks the vendor up by primary key. The deleted bucket is refused whatever require_active
    // says, and it is tested before activity, so a bucket that is also inactive reports the bucket
    // error. The id is handed back as it came in.
    py::object vendor = session.attr("get")(st.lab_vendor.get(), clean_id);
    if (vendor.is_none()) http_error(st.err_not_found);
    if (sup::truthy(vendor.attr("is_deleted_bucket"))) http_error(st.err_bucket);
    if (require_active && !sup::truthy(vendor.attr("is_active"))) http_error(st.err_inactive);
    return clean_id;
}

py::object validate_lab_vendor(py::handle session, py::handle lab_id, py::handle require_active) {
    py::object clean_id = coerce_positive_int(lab_id);
    // Zero, negative and unreadable ids mean "no vendor chosen" and give None without a database
    // query.
    if (!positive(clean_id)) return py::none();
    return validate_id(session, clean_id, sup::truthy(require_active));
}

py::object default_active_lab_vendor_id(py::handle session) {
    py::handle cls = st.lab_vendor.get();
    py::object bucket = cls.attr("is_deleted_bucket"), active = cls.attr("is_active");
    // On a mapped column, Python's == builds an SQL condition and not a truth value, so the raw
    // comparison call is used and its result object kept. A NULL flag satisfies neither condition,
    // and such a vendor is left out.
    py::object not_bucket = sup::steal(PyObject_RichCompare(bucket.ptr(), Py_False, Py_EQ));
    py::object is_active = sup::steal(PyObject_RichCompare(active.ptr(), Py_True, Py_EQ));
    // The id as second sort key settles ties, so vendors with equal sort_order still give the same
    // choice each time.
    py::object stmt = st.select.call(cls)
                          .attr("where")(not_bucket, is_active)
                          .attr("order_by")(cls.attr("sort_order").attr("asc")(), cls.attr("id").attr("asc")())
                          .attr("limit")(1);
    py::object row = first(session, stmt);
    if (row.is_none()) return py::none();
    return id_or_none(row);
}

py::object resolve_lab_vendor_for_expense(py::handle session, py::handle category, py::handle lab_id,
                                          py::handle strict) {
    py::object clean_id = coerce_positive_int(lab_id);
    bool is_lab = lab_category(category);
    // A given id wins over the category: "Rent" with id "4" is validated and returned as 4, and a
    // bad id is refused, not replaced by the default. Without an id, "Rent" gives None before any
    // query, while "Lab" goes on to the default vendor.
    if (positive(clean_id)) return validate_id(session, clean_id, true);
    if (!is_lab) return py::none();
    py::object dflt = default_active_lab_vendor_id(session);
    if (!dflt.is_none()) return dflt;
    if (sup::truthy(strict)) http_error(st.err_no_default);
    return py::none();
}

// ---- note markers -----------------------------------------------------------------

py::str lab_marker_for(py::handle session, py::handle lab_id) {
    py::object clean_id = coerce_positive_int(lab_id);
    if (!positive(clean_id)) return py::str("");
    // An unknown vendor is no error here: with id 12 and no row, the marker is built with the id
    // in both places, "[معمل:12:12]".
    py::object vendor = session.attr("get")(st.lab_vendor.get(), clean_id);
    py::str digits = sup::to_str(clean_id);
    py::str name = vendor.is_none() ? py::str("") : sup::stripped_str_or_empty(vendor.attr("name"));
    // The name part must not be empty, since the id pattern asks for at least one character after
    // the second colon.
    if (PyUnicode_GET_LENGTH(name.ptr()) == 0) name = digits;
    py::list parts;
    parts.append(st.marker_prefix.get());
    parts.append(digits);
    parts.append(st.colon.get());
    parts.append(name);
    parts.append(st.close.get());
    return py::reinterpret_steal<py::str>(sup::check(PyUnicode_Join(st.empty.ptr(), parts.ptr())));
}

py::object lab_marker_for_fn(py::handle session, py::handle lab_id) { return lab_marker_for(session, lab_id); }

py::object attach_lab_marker_to_note(py::handle session, py::handle note, py::handle lab_id) {
    py::str text = sup::stripped_str_or_empty(note);
    py::str marker = lab_marker_for(session, lab_id);
    // Without a vendor the note keeps whatever marker it already has.
    if (PyUnicode_GET_LENGTH(marker.ptr()) == 0) return text;
    // A note that already holds this very marker is left alone wherever the marker stands, so
    // attaching twice changes nothing.
    if (sup::contains(text, marker)) return text;
    // sub removes each id marker, not just the first: "crown [معمل:3:A]" with vendor 5 named B
    // becomes "crown [معمل:5:B]". Name-only markers lack the digits and second colon the pattern
    // needs, and so stay in the text.
    py::str rest = sup::strip(st.marker_strip_sub.call(st.empty.get(), text));
    py::str joined = py::reinterpret_steal<py::str>(
        sup::check(PyUnicode_Concat(rest.ptr(), py::str(" ").ptr())));
    joined = py::reinterpret_steal<py::str>(sup::check(PyUnicode_Concat(joined.ptr(), marker.ptr())));
    // When nothing but the marker is left, joined starts with the separating blank; this strip
    // removes it.
    return sup::strip(joined);
}

py::object recover_lab_id_from_note(py::handle session, py::handle note) {
    py::str text = sup::str_or_empty(note);
    py::object m = st.id_marker_search.call(text);
    if (!m.is_none()) {
        py::object id = coerce_positive_int(m.attr("group")(1));
        if (positive(id)) {
            py::object vendor = session.attr("get")(st.lab_vendor.get(), id);
            // The name in the marker is not compared, so a vendor renamed since is still found by
            // its id. Activity is not tested either: an old expense may point to a vendor now
            // inactive.
            if (!vendor.is_none() && !sup::truthy(vendor.attr("is_deleted_bucket"))) return id;
        }
    }
    // Reached when there is no id marker or its vendor is gone or is the bucket. This pattern
    // matches an id marker too; its group then reads like "12:Name" and is looked up as a vendor
    // name.
    m = st.legacy_marker_search.call(text);
    if (m.is_none()) return py::none();
    py::str raw = sup::str_or_empty(m.attr("group")(1));
    // Splitting without a separator cuts at runs of whitespace and drops them at the ends, so "A
    // B " is looked up as "A B". A group of blanks alone leaves no words and ends as None below.
    py::object words = sup::steal(PyUnicode_Split(raw.ptr(), nullptr, -1));
    py::str name = py::reinterpret_steal<py::str>(sup::check(PyUnicode_Join(st.blank.ptr(), words.ptr())));
    if (PyUnicode_GET_LENGTH(name.ptr()) == 0) return py::none();
    py::handle cls = st.lab_vendor.get();
    py::object cond = sup::steal(PyObject_RichCompare(cls.attr("name").ptr(), name.ptr(), Py_EQ));
    py::object vendor = first(session, st.select.call(cls).attr("where")(cond));
    if (vendor.is_none() || sup::truthy(vendor.attr("is_deleted_bucket"))) return py::none();
    return id_or_none(vendor);
}

py::object backfill_lab_ids_from_markers(py::handle session) {
    py::handle cls = st.expense.get();
    // is_(None) becomes IS NULL in SQL, so expenses that already have a lab id are not loaded, and
    // a filled one is not selected again.
    py::object stmt = st.select.call(cls).attr("where")(cls.attr("lab_id").attr("is_")(py::none()));
    py::list rows = sup::all(session, stmt);
    long changed = 0;
    for (py::handle row : rows) {
        if (sup::truthy(is_orphaned(row))) continue;
        // A marker alone is not enough: the category must name a lab too, or the row is passed
        // over.
        if (!lab_category(sup::getattr_or_none(row, "category"))) continue;
        py::object id = recover_lab_id_from_note(session, sup::getattr_or_none(row, "note"));
        if (id.is_none()) continue;
        row.attr("lab_id") = id;
        row.attr("updated_at") = st.clockkit.attr("utc_now_naive")();
        session.attr("add")(row);
        ++changed;
    }
    // One commit covers the whole run, so an error halfway leaves none of these changes committed
    // by this function. The session is the caller's, and anything else pending in it is committed
    // along; with no change, it is not committed at all.
    if (changed > 0) session.attr("commit")();
    return py::int_(changed);
}

py::object compile(py::handle re_compile, const char *pattern) { return re_compile(sup::text(pattern)); }

py::tuple pair(int status, const char *detail) { return py::make_tuple(status, sup::text(detail)); }

}  // namespace

// Fills the shared State before the functions are registered, so none can be called with an empty
// slot. LabVendor and Expense are looked up here, which means app.models must be importable when
// this module loads.
SUP_MODULE(workshopdues, "Dental-lab vendors, lab expenses and vendor markers in expense notes.") {
    py::object models = st.models.obj();
    st.lab_vendor.set(models.attr("LabVendor"));
    st.expense.set(models.attr("Expense"));

    st.lab.set(py::str("lab"));
    st.lab_ar.set(sup::text("معمل"));
    st.marker_prefix.set(sup::text("[معمل:"));
    st.colon.set(py::str(":"));
    st.close.set(py::str("]"));
    st.blank.set(py::str(" "));
    st.empty.set(py::str(""));

    py::object re_compile = st.re.attr("compile");
    // The number after '#' is required and the blanks before it are optional; a note with the
    // phrase but no number is not taken as unlinked.
    py::object unlink = compile(re_compile, "\\[تم فك الارتباط عن بند علاجي محذوف\\s*#\\d+\\]");
    // Needs digits, a colon and a non-empty name, the form lab_marker_for writes. "[معمل:12:]"
    // does not match here, but the looser pattern below takes it with the group "12:".
    py::object id_marker = compile(re_compile, "\\[معمل:(\\d+):[^\\]]+\\]");
    py::object legacy_marker = compile(re_compile, "\\[معمل:\\s*([^\\]]+)\\]");
    // Takes the whitespace before the marker along, so cutting one out of the middle of a note
    // leaves no double blank.
    py::object marker_strip = compile(re_compile, "\\s*\\[معمل:\\d+:[^\\]]+\\]");
    st.unlink_search.set(unlink.attr("search"));
    st.id_marker_search.set(id_marker.attr("search"));
    st.legacy_marker_search.set(legacy_marker.attr("search"));
    st.marker_strip_sub.set(marker_strip.attr("sub"));

    // An unknown vendor answers 404; the other three refusals answer 400, as the request is
    // understood but the choice cannot be used.
    st.err_not_found.set(pair(404, "المعمل المحدد غير موجود"));
    st.err_bucket.set(pair(400, "لا يمكن ربط مصروف جديد بحساب تجميع المعامل المحذوفة"));
    st.err_inactive.set(pair(400, "المعمل المختار غير نشط"));
    st.err_no_default.set(pair(400, "لا يوجد معمل نشط لاستخدامه مع المصروف المعملي"));

    // Offered to Python callers; the functions here recognise the bucket by its is_deleted_bucket
    // flag and not by this name.
    m.attr("LAB_DELETED_BUCKET_NAME") = sup::text("حساب المعامل المحذوفة");
    m.attr("DELETED_TREATMENT_UNLINK_RE") = unlink;
    m.attr("_LAB_ID_MARKER_RE") = id_marker;
    m.attr("_LAB_LEGACY_MARKER_RE") = legacy_marker;
    m.attr("_LAB_MARKER_STRIP_RE") = marker_strip;
    m.attr("_LAB_MARKER_PREFIX") = st.marker_prefix.obj();
    // The module attributes show the same tuples that http_error raises from.
    m.attr("_ERR_LAB_NOT_FOUND") = st.err_not_found.obj();
    m.attr("_ERR_LAB_DELETED_BUCKET") = st.err_bucket.obj();
    m.attr("_ERR_LAB_INACTIVE") = st.err_inactive.obj();
    m.attr("_ERR_NO_DEFAULT_LAB") = st.err_no_default.obj();

    sup::def(m, "is_lab_expense_category(value)", &is_lab_expense_category,
             "Returns whether an expense category names a dental lab ('lab' in any case, or the Arabic\n"
             "word for lab). Raises only what str(value) raises.");
    sup::def(m, "is_orphaned_deleted_treatment_lab_expense(expense)", &is_orphaned,
             "Returns whether an expense is a lab expense left behind by a deleted treatment: no\n"
             "treatment link, the unlink mark in its note, and a lab id, a lab category or a lab\n"
             "marker. Raises nothing ordinary.");
    sup::def(m, "_coerce_positive_int(value)", &coerce_positive_int);
    // The star collects the arguments into a tuple, which is the type the function's loop takes
    // for granted.
    sup::def(m, "first_positive_lab_id(*values)", &first_positive_lab_id,
             "Returns the first of `values` that reads as a whole number above zero (as text of digits\n"
             "with an optional sign), or 0. Raises nothing ordinary.");
    sup::def(m, "validate_lab_vendor(session, lab_id, *, require_active=True)", &validate_lab_vendor,
             "Returns the lab id as an int when it names a usable vendor, or None for no id (blank,\n"
             "zero, not a number). Raises HTTPException 404 for an unknown vendor, 400 for the\n"
             "deleted-vendors bucket and 400 for an inactive vendor when `require_active` (Arabic\n"
             "details).");
    sup::def(m, "default_active_lab_vendor_id(session)", &default_active_lab_vendor_id,
             "Returns the id of the first active vendor that is not the deleted-vendors bucket, by sort\n"
             "order then id, or None. Raises the database's errors.");
    // strict_for_lab_category is off by default, so a lab expense with no active vendor is then
    // given None and not refused.
    sup::def(m, "resolve_lab_vendor_for_expense(session, category, lab_id, *, strict_for_lab_category=False)",
             &resolve_lab_vendor_for_expense,
             "Returns the lab vendor id an expense is filed under: the given id when valid and active;\n"
             "for a lab category without one, the default active vendor; else None. Raises the\n"
             "validate_lab_vendor refusals for a given id, and HTTPException 400 (Arabic detail) for a\n"
             "lab category with no active vendor when `strict_for_lab_category`.");
    sup::def(m, "lab_marker_for(session, lab_id)", &lab_marker_for_fn,
             "Returns the marker written into an expense note for a lab vendor, '[معمل:<id>:<name>]'\n"
             "(the id when the vendor has no name), or '' for no id. Raises the database's errors.");
    sup::def(m, "attach_lab_marker_to_note(session, note, lab_id)", &attach_lab_marker_to_note,
             "Returns the note (trimmed) carrying the vendor's marker once at its end: an older id\n"
             "marker is replaced; without a vendor the note is returned as it is. Raises the\n"
             "database's errors.");
    sup::def(m, "recover_lab_id_from_note(session, note)", &recover_lab_id_from_note,
             "Returns the lab vendor id a note's marker names: an id marker of an existing vendor that\n"
             "is not the deleted bucket, else an older name-only marker matched by the vendor's name;\n"
             "None when neither names one. Raises the database's errors.");
    // The count covers rows that received an id; lab expenses whose notes name no usable vendor
    // stay without one and are tried again at the next call.
    sup::def(m, "backfill_lab_ids_from_markers(session)", &backfill_lab_ids_from_markers,
             "Sets the lab id of lab-category expenses without one from the marker in their notes\n"
             "(orphaned expenses of deleted treatments left alone), and commits when any changed.\n"
             "Returns how many expenses were changed. Raises the database's errors.");
}
