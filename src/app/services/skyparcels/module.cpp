// Cloud sections of a total backup: the online-booking, cloud-services and
// mobile-cloud documents written into the archive, the description of the key
// that sealed their secrets, and how they come back around a total restore.
//
// rows.cpp       the tables, their models and rows as documents
// documents.cpp  the archive members and their checks
// sealing.cpp    the sealing key and the archive's source key
// prepare.cpp    before the restore
// booking.cpp    the online-booking section of the restore
// cloud.cpp      the cloud-services and mobile-cloud sections
// restore.cpp    after the restore: each section in its savepoint
#include "internal.hpp"

namespace skyparcels {

// Definition behind the header's extern; the source files that include the header share this one
// object. Its four Keep members are filled in the module body below, so code that reads them
// relies on the import having run that far.
State st;
// Bound to the Python module as the first step of its body. A call such as G("_dump") finds the
// function by name at that moment, which is why the names published below must match the strings
// used in the C++ sources.
sup::Globals G;

}  // namespace skyparcels

namespace {

using namespace skyparcels;
using namespace pybind11::literals;

// Part of the archive format: never change these.
constexpr const char *SEALING_KEY_PREFIX = "quorvel-fernet-sealing-v1:";        // 26 bytes
constexpr const char *KEY_ID_PREFIX = "quorvel-sealing-key-id-v1:";             // 26 bytes
// Published as bytes like the two prefixes above it, while the probe below is published as str.
constexpr const char *DPAPI_ENTROPY_PREFIX = "quorvel-backup-key-transport-v01:";  // 33 bytes
constexpr const char *SEALING_PROBE = "quorvel-sealing-probe";                  // 21 chars

constexpr const char *NEEDS_RELINK = "needs_relink";
constexpr const char *SECRET_UNREADABLE = "secret_unreadable";
constexpr const char *VAPID_PRIVATE_SETTING = "mobile.push.vapid_private";

// Adjacent literals are joined without a gap, so the space before a closing quote is the word
// break in the sentence the user reads; dropping it would run two words together.
const char *const WARNING_BOOKING_RELINK =
    "تمت استعادة إعدادات الحجز الإلكتروني، لكن مفتاح الربط السحابي محفوظ بتشفير خادم آخر ولا يمكن قراءته على "
    "هذا الجهاز. افتح «الخدمات السحابية» واضغط «فحص وإصلاح» لإعادة الربط.";
const char *const WARNING_CLOUDFLARE_REAUTH =
    "تفويض Cloudflare المحفوظ في النسخة الاحتياطية لا يمكن قراءته على هذا الجهاز؛ أعد تسجيل الدخول إلى "
    "Cloudflare من «الخدمات السحابية» عند الحاجة إلى إدارة الربط.";
const char *const WARNING_MOBILE_RELINK =
    "تمت استعادة إعدادات Quorvel Mobile السحابية، لكن مفتاح الربط لا يمكن قراءته على هذا الجهاز. افتح "
    "«الخدمات السحابية» واضغط «فحص وإصلاح».";
const char *const WARNING_MOBILE_NOT_CLONED =
    "لم يُستنسخ اتصال Quorvel Mobile السحابي لأن النسخة الاحتياطية من تثبيت آخر؛ فعِّل الموبايل من «الخدمات "
    "السحابية» على هذا الجهاز.";
// The token {section} is filled by a plain text replace in after_total_restore, not by a format
// call. It must stay spelled exactly so, or the warning would show without the name of the
// section, such as "online-booking".
const char *const WARNING_SECTION_FAILED =
    "تمت استعادة بيانات العيادة، لكن تعذرت استعادة جزء من بيانات الحجز الإلكتروني أو الخدمات السحابية: "
    "{section}. راجع «الخدمات السحابية» بعد الاستعادة.";

}  // namespace

SUP_MODULE(skyparcels, "Cloud sections of a total backup and their restore.") {
    // Comes first because functions of this module look each other up through G, and until it is
    // bound there is no module to look in.
    G.bind(m);
    // The returned object is not used; asking for it here loads json during import, so a failure
    // appears at start-up and not in the middle of a backup.
    st.json.obj();
    py::handle ordered = st.OrderedDict.get();
    st.sqlmodel.attr("Session");
    // These logging functions are copied into the module's own names because the restore code
    // calls them as G("log_exception") and G("log_runtime_event"). Replacing them on this module
    // redirects those calls; a later replacement in app.logging_utils does not reach them.
    m.attr("log_exception") = st.logging_utils.attr("log_exception");
    m.attr("log_runtime_event") = st.logging_utils.attr("log_runtime_event");
    m.attr("utc_now_naive") = st.clockkit.attr("utc_now_naive");

    // catalogue
    m.attr("SECTION_ONLINE_BOOKING") = ONLINE_BOOKING;
    m.attr("SECTION_CLOUD_SERVICES") = CLOUD_SERVICES;
    m.attr("SECTION_MOBILE_CLOUD") = MOBILE_CLOUD;
    {
        // Built from the same catalogue() as _SECTION_TABLES below, so the two agree in names and
        // order.
        py::list names;
        for (const Section &s : catalogue()) names.append(s.name);
        m.attr("EXTENSION_SECTIONS") = names;
    }
    m.attr("EXTENSION_SECTION_SCHEMA_VERSION") = 1;
    // An ordered mapping, filled in catalogue order, so iterating it gives the sections as they
    // stand in the archive.
    py::object section_tables = ordered();
    for (const Section &s : catalogue()) {
        py::list names;
        for (const char *t : s.tables) names.append(t);
        section_tables[py::str(s.name)] = py::tuple(names);
    }
    m.attr("_SECTION_TABLES") = section_tables;
    // A copy for Python readers. before_total_restore walks cascade_bound() itself, so replacing
    // this attribute does not change which tables are emptied or in what order.
    py::list cascade;
    for (const char *t : cascade_bound()) cascade.append(t);
    m.attr("_CASCADE_BOUND_TABLES") = py::tuple(cascade);

    // sealing
    m.attr("_SEALING_SCHEME") = SEALING_SCHEME;
    m.attr("_TRANSPORT_DPAPI") = TRANSPORT_DPAPI;
    // The length comes from the terminating zero, which is not part of the value: this prefix
    // becomes exactly 26 bytes. Here and for the three values after it, one object is both kept in
    // st and published on the module, so rebinding the module attribute leaves the kept one as it
    // was.
    st.seal_prefix.set(py::bytes(SEALING_KEY_PREFIX));
    st.key_id_prefix.set(py::bytes(KEY_ID_PREFIX));
    st.entropy_prefix.set(py::bytes(DPAPI_ENTROPY_PREFIX));
    st.probe.set(py::str(SEALING_PROBE));
    m.attr("_SEALING_KEY_PREFIX") = st.seal_prefix.obj();
    m.attr("_KEY_ID_PREFIX") = st.key_id_prefix.obj();
    m.attr("_DPAPI_ENTROPY_PREFIX") = st.entropy_prefix.obj();
    m.attr("_SEALING_PROBE") = st.probe.obj();
    {
        py::object ctypes = st.ctypes.obj();
        // The order and types of these pairs are the memory layout: a 32-bit count, then a
        // pointer. In a 64-bit process ctypes adds 4 bytes of padding between them, for 16 bytes
        // in total. The pointer is to c_char and not a c_char_p, so data with zero bytes inside
        // can be read by its length.
        py::list fields;
        fields.append(py::make_tuple("cbData", ctypes.attr("c_uint32")));
        fields.append(py::make_tuple("pbData", ctypes.attr("POINTER")(ctypes.attr("c_char"))));
        // ctypes fixes the layout when _fields_ is set, so the list goes into the class namespace
        // and the type is complete from its creation.
        sup::add_class(m, "_Blob", py::make_tuple(ctypes.attr("Structure")),
                       py::dict("_fields_"_a = fields, "__doc__"_a = "DATA_BLOB of the Windows data-protection API."));
    }

    // restore words and warnings
    m.attr("_NEEDS_RELINK") = NEEDS_RELINK;
    m.attr("_SECRET_UNREADABLE") = SECRET_UNREADABLE;
    m.attr("_VAPID_PRIVATE_SETTING") = VAPID_PRIVATE_SETTING;
    m.attr("WARNING_BOOKING_RELINK") = WARNING_BOOKING_RELINK;
    m.attr("WARNING_CLOUDFLARE_REAUTH") = WARNING_CLOUDFLARE_REAUTH;
    m.attr("WARNING_MOBILE_RELINK") = WARNING_MOBILE_RELINK;
    m.attr("WARNING_MOBILE_NOT_CLONED") = WARNING_MOBILE_NOT_CLONED;
    // after_total_restore reads this text through G on each call, so a replaced wording takes
    // effect if it keeps the {section} token.
    m.attr("WARNING_SECTION_FAILED") = WARNING_SECTION_FAILED;

    sup::def(m, "build_extension_sections(session, app_version)", &build_extension_sections,
             "Returns the cloud sections of a total backup, in order (online booking, cloud services,\n"
             "mobile cloud): each a document of its tables' rows, generation time, schema and app\n"
             "version; the online-booking section also carries the booking link's identity. A table\n"
             "missing from the database gives no rows. Raises the database's errors (a failed table\n"
             "probe is not taken for \"no tables\").");
    // The underscored helpers are registered as well, because C++ callers reach them by name:
    // without _models or _existing_tables here, before_total_restore would fail at its lookup and
    // mark the state failed.
    sup::def(m, "_models()", &models_fn);
    sup::def(m, "_existing_tables(session)", &existing_tables);
    sup::def(m, "_dump(record)", &dump);
    sup::def(m, "_model_fields(model)", &model_fields);
    sup::def(m, "_build(model, row)", &build);
    // Points straight at the library helper. The appointment code in prepare.cpp calls
    // sup::int_or_none directly, so replacing _as_int does not alter it.
    sup::def(m, "_as_int(value)", &sup::int_or_none);
    sup::def(m, "_sync_sequence(session, model)", &sync_sequence);
    sup::def(m, "_edition_tag()", &edition_tag);
    sup::def(m, "_link_identity()", &link_identity);
    sup::def(m, "_extension_sections(payload)", &extension_sections);
    sup::def(m, "_crypto()", &crypto);
    // The position of each model in the returned tuple is a contract: prepare.cpp takes the
    // appointment model from index 0 and the user model from index 3.
    sup::def(m, "_core()", &core);

    sup::def(m, "write_extension_sections(archive, manifest, sections)", &write_extension_sections,
             "Writes each section into the ZIP `archive` as data/<name>.json and records it in the\n"
             "manifest (path, SHA-256, row count per table), with the sections written, their status\n"
             "('included', or 'unavailable' with none when `sections` is None) and the description of\n"
             "the key sealing their secrets. Returns None. Raises the archive's errors.");
    sup::def(m, "read_extension_section(archive, names, section_name, meta)", &read_extension_section,
             "Reads one cloud section back from an archive, checked against the manifest entry `meta`:\n"
             "its member present among `names`, its SHA-256, a JSON object with a tables object whose\n"
             "known tables are lists (rows that are no objects dropped, unknown tables ignored).\n"
             "Returns {'tables', 'link_identity', 'app_version'}. Raises ValueError (Arabic message\n"
             "naming the section) for an invalid entry, missing member, digest mismatch, unreadable or\n"
             "invalid document.");
    sup::def(m, "is_extension_section(section_key)", &is_extension_section,
             "Returns whether a manifest section key names one of the cloud sections. Raises nothing\n"
             "ordinary.");

    sup::def(m, "_key_id(key)", &key_id);
    sup::def(m, "_local_sealing_key()", &local_sealing_key);
    // Python callers must name protect because of the star, yet it arrives as the ordinary third
    // parameter of the C++ function. The signature text and the C++ parameters therefore have to
    // keep the same order.
    sup::def(m, "_dpapi(data, entropy, *, protect)", &dpapi);
    sup::def(m, "_dpapi_entropy()", &dpapi_entropy);
    sup::def(m, "describe_sealing_key()", &describe_sealing_key,
             "Returns how the secrets of a new archive are sealed: {'scheme', 'key_id'} of this\n"
             "server's sealing key ('' without one) and, on Windows, a 'transport' entry with the key\n"
             "protected for this machine. Raises nothing ordinary.");
    {
        // The built-in property type is a static object owned by the interpreter, so it is
        // borrowed: the wrapper takes a reference of its own and gives it back when destroyed.
        py::object property = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyProperty_Type));
        // The methods are made with sup::function so they can be placed in the class namespace,
        // with self spelled out as their first parameter. proves_same_machine is wrapped in
        // property and is read as an attribute, without a call.
        py::dict ns("__doc__"_a = "How the tokens of an archive can be opened on this server.",
                    "__init__"_a = sup::function(m, "__init__(self, info)", &source_init),
                    "decrypt"_a = sup::function(m, "decrypt(self, value)", &source_decrypt),
                    "proves_same_machine"_a =
                        property(sup::function(m, "proves_same_machine(self)", &source_proves_same_machine)));
        // after_total_restore creates its instance through G("_SourceKey"), so a substitute class
        // needs to accept the info argument and offer a status attribute.
        sup::add_class(m, "_SourceKey", py::tuple(), ns);
    }
    sup::def(m, "_transfer_sealed(data, field, source)", &transfer_sealed);

    // First half of a pair: the caller runs this, then the core restore, then hands the returned
    // dict unchanged to after_total_restore, which restores no section without it.
    sup::def(m, "before_total_restore(session, payload)", &before_total_restore,
             "Prepares the cloud sections for a total restore inside a savepoint: records which tables\n"
             "exist and, when the archive has no online-booking section, keeps this server's booking\n"
             "rows (with their users and appointments) to put back; then empties the tables the\n"
             "restore replaces. Returns the state dict after_total_restore takes; on an ordinary error\n"
             "the savepoint is rolled back and the state is marked failed (logged, not raised).");
    sup::def(m, "_user_identities(session)", &user_identities);
    sup::def(m, "_appointment_identities(session, appointment_ids)", &appointment_identities);

    sup::def(m, "_restore_online_booking(session, payload, state, source, warnings)", &restore_online_booking);
    sup::def(m,
             "_insert_booking_rows(session, tables, present, *, user_ok, appointment_ok, source, include_blocklist)",
             &insert_booking_rows);
    sup::def(m, "_reseal_op_result(row, source)", &reseal_op_result);
    sup::def(m, "_first_row(tables, name)", &first_row);
    sup::def(m, "_link_usable(row)", &link_usable);
    sup::def(m, "_replace_single_row(session, model, data)", &replace_single_row);
    sup::def(m, "_restore_cloud_services(session, payload, state)", &restore_cloud_services);
    sup::def(m, "_restore_mobile_cloud(session, payload, state, source, warnings, *, foreign_mobile_restore)",
             &restore_mobile_cloud);
    // The default False means that a caller who leaves the flag out does not declare the mobile
    // data to be from another installation.
    sup::def(m, "after_total_restore(session, payload, state, *, foreign_mobile_restore=False)",
             &after_total_restore,
             "Restores the online-booking, cloud-services and mobile-cloud sections after the core\n"
             "restore, each in its own savepoint: a failed section is rolled back, logged and reported\n"
             "as a warning while the others go on. Secrets sealed by another machine are dropped with a\n"
             "relink warning; `foreign_mobile_restore` keeps another installation's mobile identity\n"
             "out. Returns {'summary': per section, 'warnings': [distinct Arabic texts]}. Raises\n"
             "nothing ordinary.");
}
