// Cloud sections of a total backup: the online-booking, cloud-services and
// mobile-cloud documents written into the archive, the description of the key
// that sealed their secrets, and how they come back around a total restore.
//
// Calls between the functions of this module go through the module's own
// globals, as they would in a Python module, so a replaced function (tests,
// host patches) is seen by its callers.
#include <sup/module.hpp>
#include <sup/orm.hpp>
#include <sup/py.hpp>

#include <array>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace {

namespace py = pybind11;

sup::Keep g_select, g_delete, g_inspect, g_text;
sup::Keep g_urlsafe_b64encode, g_b64encode, g_b64decode, g_sha256, g_compare_digest;
sup::Keep g_os;               // os (its name is read on each call)
sup::Keep g_OrderedDict;
sup::Keep g_seal_prefix, g_key_id_prefix, g_entropy_prefix, g_probe;

constexpr const char *ONLINE_BOOKING = "online-booking";
constexpr const char *CLOUD_SERVICES = "cloud-services";
constexpr const char *MOBILE_CLOUD = "mobile-cloud";

constexpr const char *SEALING_SCHEME = "fernet-sha256-server-secret-v1";
constexpr const char *TRANSPORT_DPAPI = "windows-dpapi-service-account-v1";
// Part of the archive format: never change these.
constexpr const char *SEALING_KEY_PREFIX = "quorvel-fernet-sealing-v1:";        // 26 bytes
constexpr const char *KEY_ID_PREFIX = "quorvel-sealing-key-id-v1:";             // 26 bytes
constexpr const char *DPAPI_ENTROPY_PREFIX = "quorvel-backup-key-transport-v01:";  // 33 bytes
constexpr const char *SEALING_PROBE = "quorvel-sealing-probe";                  // 21 chars

constexpr const char *NEEDS_RELINK = "needs_relink";
constexpr const char *SECRET_UNREADABLE = "secret_unreadable";
constexpr const char *VAPID_PRIVATE_SETTING = "mobile.push.vapid_private";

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
const char *const WARNING_SECTION_FAILED =
    "تمت استعادة بيانات العيادة، لكن تعذرت استعادة جزء من بيانات الحجز الإلكتروني أو الخدمات السحابية: "
    "{section}. راجع «الخدمات السحابية» بعد الاستعادة.";

const char *const MSG_INVALID_ENTRY = "manifest يحتوي على تعريف غير صالح للقسم: ";
const char *const MSG_MISSING_DATA = "ملف النسخة الاحتياطية يفتقد بيانات القسم: ";
const char *const MSG_INTEGRITY = "فشل التحقق من سلامة بيانات القسم: ";
const char *const MSG_UNREADABLE = "تعذر قراءة بيانات القسم: ";
const char *const MSG_INVALID_DATA = "بيانات القسم غير صالحة: ";

struct Section {
    const char *name;
    std::span<const char *const> tables;
};

constexpr const char *kOnlineBookingTables[] = {
    "online_booking_doctor", "online_booking_schedule", "online_booking_closure", "online_booking",
    "online_booking_op", "online_booking_blocklist", "online_booking_connection", "online_booking_cf_auth"};
constexpr const char *kCloudServicesTables[] = {"cloud_services_state"};
constexpr const char *kMobileCloudTables[] = {"mobile_cloud_connection", "mobile_push_subscription"};
constexpr std::array<Section, 3> kCatalogue = {{
    {ONLINE_BOOKING, kOnlineBookingTables},
    {CLOUD_SERVICES, kCloudServicesTables},
    {MOBILE_CLOUD, kMobileCloudTables},
}};
constexpr const char *kCascadeBound[] = {"online_booking_op", "online_booking", "online_booking_closure",
                                         "online_booking_schedule", "online_booking_doctor"};

const std::array<Section, 3> &catalogue() { return kCatalogue; }
std::span<const char *const> cascade_bound() { return kCascadeBound; }

// ---- small helpers ------------------------------------------------------------

sup::Globals G;  // this module's globals, read per call

bool is_map(py::handle h) { return PyDict_Check(h.ptr()); }

// dict(h): a new, shallow copy
py::dict copy_dict(py::handle h) {
    return py::reinterpret_steal<py::dict>(sup::check(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type), h.ptr())));
}

// m.get(key): dictionaries and anything with a get method (others raise).
py::object get(py::handle m, const char *key) { return sup::mapping_get(m, key); }

// m.get(key) or default
py::object get_or(py::handle m, const char *key, py::handle dflt) {
    py::object v = get(m, key);
    return sup::truthy(v) ? v : py::reinterpret_borrow<py::object>(dflt);
}

// seq[i] of any sequence (result rows are not tuples)
py::object at(py::handle seq, Py_ssize_t i) { return sup::steal(PySequence_GetItem(seq.ptr(), i)); }

bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
bool contains(py::handle container, const char *item) { return contains(container, py::str(item)); }

bool eq(py::handle a, py::handle b) { return sup::compare_bool(a, b, Py_EQ); }

// str(v or "").strip()
py::str text_stripped(py::handle v) { return sup::strip(sup::str_or_empty(v)); }

py::bytes utf8_bytes(py::handle s) { return py::reinterpret_steal<py::bytes>(sup::check(PyUnicode_AsUTF8String(s.ptr()))); }

py::list all_rows(py::handle session, py::handle model) { return sup::all(session, g_select.call(model)); }

void bulk_delete(py::handle session, py::handle model) { session.attr("execute")(g_delete.call(model)); }

[[noreturn]] void value_error_from(const char *msg, py::handle name, py::error_already_set *cause = nullptr) {
    std::string text = std::string(msg) + sup::utf8(sup::to_str(name));
    if (!cause) sup::raise_value_error(text);
    py::object exc = py::reinterpret_borrow<py::object>(PyExc_ValueError)(sup::text(text));
    PyException_SetCause(exc.ptr(), cause->value().inc_ref().ptr());
    PyException_SetContext(exc.ptr(), cause->value().inc_ref().ptr());
    PyErr_SetObject(PyExc_ValueError, exc.ptr());
    throw py::error_already_set();
}

// Rolls a savepoint back that was not released; a savepoint already closed
// by the database layer has nothing left to undo.
void rollback_quietly(py::handle nested) {
    if (!nested || nested.is_none()) return;
    try {
        nested.attr("rollback")();
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
}

// Equal key ids, compared in constant time; text outside ASCII never matches.
bool key_ids_equal(py::handle a, py::handle b) {
    if (!PyUnicode_Check(a.ptr()) || !PyUnicode_Check(b.ptr())) return false;
    if (!PyUnicode_IS_ASCII(a.ptr()) || !PyUnicode_IS_ASCII(b.ptr())) return false;
    return sup::truthy(g_compare_digest.call(a, b));
}

// ---- catalogue, rows and shared helpers ------------------------------------------

py::object models_fn() {
    py::object cs = sup::import("app.cloud_services.models");
    py::object mc = sup::import("app.mobile_cloud.models");
    py::object ob = sup::import("app.online_booking.models");
    py::dict out;
    out["online_booking_doctor"] = ob.attr("OnlineBookingDoctor");
    out["online_booking_schedule"] = ob.attr("OnlineBookingSchedule");
    out["online_booking_closure"] = ob.attr("OnlineBookingClosure");
    out["online_booking"] = ob.attr("OnlineBooking");
    out["online_booking_op"] = ob.attr("OnlineBookingOp");
    out["online_booking_blocklist"] = ob.attr("OnlineBookingBlocklist");
    out["online_booking_connection"] = ob.attr("OnlineBookingConnection");
    out["online_booking_cf_auth"] = ob.attr("OnlineBookingCfAuth");
    out["cloud_services_state"] = cs.attr("CloudServicesState");
    out["mobile_cloud_connection"] = mc.attr("MobileCloudConnection");
    out["mobile_push_subscription"] = mc.attr("MobilePushSubscription");
    return out;
}

py::set table_names(py::handle session) {
    py::object insp = g_inspect.call(session.attr("connection")());
    py::set out;
    for (py::handle n : py::iter(insp.attr("get_table_names")())) out.add(sup::to_str(n));
    return out;
}

py::object existing_tables(py::handle session) {
    try {
        return table_names(session);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return py::set();
}

py::object dump(py::handle record) {
    if (py::hasattr(record, "model_dump")) {
        py::dict kw;
        kw["mode"] = "json";
        return record.attr("model_dump")(**kw);
    }
    if (py::hasattr(record, "__fields__") && py::hasattr(record, "json")) {
        // the model layer's JSON encoding of its fields
        return sup::json_loads(record.attr("json")());
    }
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(sup::steal(PyObject_GenericGetDict(record.ptr(), nullptr)))) {
        if (sup::startswith(item.first, py::str("_"))) continue;
        out[item.first] = item.second;
    }
    return out;
}

py::object model_fields(py::handle model) {
    py::set out;
    py::object fields = sup::getattr_or_none(model, "model_fields");
    if (fields.is_none()) fields = sup::getattr_or_none(model, "__fields__");
    if (fields.is_none()) return out;
    for (py::handle n : py::iter(fields)) out.add(sup::to_str(n));
    return out;
}

py::object build(py::handle model, py::handle row) {
    py::object fields = G("_model_fields")(model);
    py::dict kept;
    py::object items = row.attr("items")();
    for (py::handle item : py::iter(items)) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        if (contains(fields, kv[0])) kept[kv[0]] = kv[1];
    }
    if (py::hasattr(model, "model_validate")) return model.attr("model_validate")(kept);
    if (py::hasattr(model, "__fields__") && py::hasattr(model, "validate")) return model.attr("validate")(kept);
    return model(**kept);
}

py::object as_int(py::handle value) {
    if (value.is_none()) return py::none();
    if (PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) == 0) return py::none();
    if (PyLong_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    try {
        return sup::to_int(value);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return py::none();
}

void sync_sequence(py::handle session, py::handle model) {
    try {
        if (sup::dialect_name(session) != "postgresql") return;
        py::object table = sup::getattr_or_none(model, "__table__");
        if (table.is_none()) return;
        if (!contains(table.attr("c"), "id")) return;
        std::string name = sup::utf8(sup::to_str(table.attr("name")));
        std::string sql = "SELECT setval(pg_get_serial_sequence('\"" + name +
                          "\"', 'id'), COALESCE((SELECT MAX(id) FROM \"" + name + "\"), 1), true)";
        py::object nested = session.attr("begin_nested")();
        try {
            session.attr("execute")(g_text.call(sup::text(sql)));
        } catch (py::error_already_set &e) {
            rollback_quietly(nested);
            throw;
        }
        nested.attr("commit")();
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
}

py::object edition_tag() {
    try {
        py::object ed = sup::import("app.online_booking.edition");
        py::object v = sup::getattr_or_none(ed, "EDITION");
        if (!sup::truthy(v)) return py::str("");
        return sup::upper(sup::strip(sup::to_str(v)));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return py::str("");
}

py::object link_identity() {
    py::str role(""), branch("");
    try {
        py::object ed = sup::import("app.online_booking.edition");
        py::object r = ed.attr("provisioning_role")();
        py::object b = ed.attr("local_branch_code")();
        role = sup::str_or_empty(r);
        branch = sup::lower(text_stripped(b));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        role = py::str("");
        branch = py::str("");
    }
    py::dict out;
    out["edition"] = G("_edition_tag")();
    out["role"] = role;
    out["branch"] = branch;
    return out;
}

py::object extension_sections(py::handle payload) {
    if (is_map(payload)) {
        py::object s = get(payload, "extension_sections");
        if (is_map(s)) return s;
    }
    return py::dict();
}

py::object crypto() { return sup::import("app.online_booking.crypto"); }

py::object core() {
    py::object m = sup::import("app.models");
    return py::make_tuple(m.attr("Appointment"), m.attr("MobileDevice"), m.attr("SystemSetting"), m.attr("User"));
}

py::object build_extension_sections(py::handle session, py::handle app_version) {
    // A failed probe must not pass for "no tables": the archive writer then
    // records the sections as unavailable instead of as empty.
    py::set present = table_names(session);
    py::object models = G("_models")();
    py::object dump_fn = G("_dump");
    py::object out = g_OrderedDict.call();
    for (const Section &s : catalogue()) {
        py::dict tables;
        for (const char *t : s.tables) {
            py::list rows;
            if (contains(present, t)) {
                for (py::handle r : all_rows(session, models[py::str(t)])) rows.append(dump_fn(r));
            }
            tables[t] = rows;
        }
        py::dict doc;
        doc["generated_at"] = G("utc_now_naive")().attr("isoformat")();
        doc["kind"] = "total-extension-section";
        doc["section"] = s.name;
        doc["schema_version"] = G("EXTENSION_SECTION_SCHEMA_VERSION");
        doc["app_version"] = sup::str_or_empty(app_version);
        doc["tables"] = tables;
        if (std::string(s.name) == ONLINE_BOOKING) doc["link_identity"] = G("_link_identity")();
        out[py::str(s.name)] = doc;
    }
    return out;
}

// ---- archive members ----------------------------------------------------------------

void write_extension_sections(py::handle archive, py::handle manifest, py::handle sections) {
    if (sections.is_none()) {
        manifest[py::str("extension_sections")] = py::list();
        manifest[py::str("extension_sections_status")] = "unavailable";
        return;
    }
    manifest[py::str("extension_sections_status")] = "included";
    py::list written;
    for (py::handle item : py::iter(sections.attr("items")())) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        py::object name = kv[0], doc = kv[1];
        py::bytes data = utf8_bytes(sup::json_dumps_indented(doc));
        py::str member = py::str("data/{}.json").format(name);
        archive.attr("writestr")(member, data);
        py::dict counts;
        py::object tables = get(doc, "tables");
        if (sup::truthy(tables)) {
            for (py::handle t : py::iter(tables.attr("items")())) {
                py::tuple tv = py::reinterpret_borrow<py::tuple>(t);
                counts[tv[0]] = sup::truthy(tv[1]) ? py::len(tv[1]) : 0;
            }
        }
        py::dict entry;
        entry["path"] = member;
        entry["sha256"] = sup::sha256_hex(data);
        entry["tables"] = counts;
        entry["extension"] = true;
        py::object all = get(manifest, "sections");
        if (all.is_none()) {
            all = py::dict();
            manifest[py::str("sections")] = all;
        }
        all[name] = entry;
        written.append(name);
    }
    manifest[py::str("extension_sections")] = written;
    manifest[py::str("sealed_secrets")] = G("describe_sealing_key")();
}

py::object section_tables(const std::string &key) {
    py::set out;
    for (const Section &s : catalogue())
        if (key == s.name)
            for (const char *t : s.tables) out.add(py::str(t));
    return out;
}

py::object read_extension_section(py::handle archive, py::handle names, py::handle section_name, py::handle meta) {
    std::string key = sup::utf8(sup::lower(text_stripped(section_name)));
    if (!is_map(meta)) value_error_from(MSG_INVALID_ENTRY, section_name);
    py::str path = text_stripped(get(meta, "path"));
    path = py::str(path.attr("replace")("\\", "/"));
    if (py::len(path) == 0 || !contains(names, path)) value_error_from(MSG_MISSING_DATA, section_name);
    py::object data = archive.attr("read")(path);
    py::str expected = sup::lower(text_stripped(get(meta, "sha256")));
    if (py::len(expected) == 0 || !eq(expected, sup::sha256_hex(data))) value_error_from(MSG_INTEGRITY, section_name);
    py::object doc;
    try {
        doc = sup::json_loads(data.attr("decode")("utf-8"));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        value_error_from(MSG_UNREADABLE, section_name, &e);
    }
    if (!is_map(doc)) value_error_from(MSG_INVALID_DATA, section_name);
    py::object tables = get(doc, "tables");
    if (!is_map(tables)) value_error_from(MSG_INVALID_DATA, section_name);
    py::object allowed = section_tables(key);
    py::dict kept;
    for (auto item : py::reinterpret_borrow<py::dict>(tables)) {
        if (!contains(allowed, item.first)) continue;
        if (!PyList_Check(item.second.ptr())) value_error_from(MSG_INVALID_DATA, section_name);
        py::list rows;
        for (py::handle r : item.second)
            if (is_map(r)) rows.append(r);
        kept[item.first] = rows;
    }
    py::dict out;
    out["tables"] = kept;
    py::object li = get(doc, "link_identity");
    out["link_identity"] = is_map(li) ? li : py::dict();
    out["app_version"] = sup::str_or_empty(get(doc, "app_version"));
    return out;
}

bool is_extension_section(py::handle key) {
    std::string k = sup::utf8(sup::lower(text_stripped(key)));
    return k == ONLINE_BOOKING || k == CLOUD_SERVICES || k == MOBILE_CLOUD;
}

// ---- sealing key ----------------------------------------------------------------------

py::object key_id(py::handle key) {
    py::object joined = sup::steal(PyNumber_Add(g_key_id_prefix.ptr(), key.ptr()));
    py::str hex = sup::sha256_hex(joined);
    return hex[py::slice(0, 32, 1)];
}

py::object local_sealing_key() {
    try {
        py::object settings = sup::import("app.settings", "settings");
        py::str secret = text_stripped(sup::getattr_or(settings, "JWT_SECRET", py::str("")));
        if (py::len(secret) == 0) secret = text_stripped(sup::getattr_or(settings, "SECRET_KEY", py::str("")));
        if (py::len(secret) == 0) return py::none();
        py::object material = sup::steal(PyNumber_Add(g_seal_prefix.ptr(), utf8_bytes(secret).ptr()));
        py::object digest = g_sha256.call(material).attr("digest")();
        py::object key = g_urlsafe_b64encode.call(digest);
        py::object sealed = G("_crypto")().attr("seal")(g_probe.get());
        if (!sup::truthy(sealed)) return py::none();
        py::object fernet = sup::import("cryptography.fernet", "Fernet")(key);
        py::object opened = fernet.attr("decrypt")(sup::to_str(sealed).attr("encode")("ascii"));
        if (!eq(opened, utf8_bytes(g_probe.get()))) return py::none();
        return key;
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return py::none();
}

py::object dpapi(py::handle data, py::handle entropy, py::handle protect) {
    if (!sup::str_eq(g_os.attr("name"), "nt") || !sup::truthy(data)) return py::none();
    try {
        py::object ctypes = sup::import("ctypes");
        py::object windll = ctypes.attr("windll");
        py::object crypt32 = windll.attr("crypt32"), kernel32 = windll.attr("kernel32");
        py::object fn = crypt32.attr(sup::truthy(protect) ? "CryptProtectData" : "CryptUnprotectData");
        py::object blob_t = G("_Blob");
        py::object char_p = ctypes.attr("POINTER")(ctypes.attr("c_char"));
        py::bytes in_bytes = py::bytes(py::reinterpret_borrow<py::object>(data));
        py::bytes ent_bytes = py::bytes(py::reinterpret_borrow<py::object>(entropy));
        py::object in_buf = ctypes.attr("create_string_buffer")(in_bytes, py::len(in_bytes));
        py::object ent_buf = ctypes.attr("create_string_buffer")(ent_bytes, py::len(ent_bytes));
        py::object in_blob = blob_t(py::len(in_bytes), ctypes.attr("cast")(in_buf, char_p));
        py::object ent_blob = blob_t(py::len(ent_bytes), ctypes.attr("cast")(ent_buf, char_p));
        py::object out_blob = blob_t();
        py::object byref = ctypes.attr("byref");
        py::object ok = fn(byref(in_blob), py::none(), byref(ent_blob), py::none(), py::none(), 1, byref(out_blob));
        if (!sup::truthy(ok)) return py::none();
        py::object result;
        try {
            result = ctypes.attr("string_at")(out_blob.attr("pbData"), out_blob.attr("cbData"));
        } catch (py::error_already_set &) {
            kernel32.attr("LocalFree")(out_blob.attr("pbData"));
            throw;
        }
        kernel32.attr("LocalFree")(out_blob.attr("pbData"));
        return result;
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return py::none();
}

py::object dpapi_entropy() {
    try {
        py::object tag = G("_edition_tag")();
        return sup::steal(PyNumber_Add(g_entropy_prefix.ptr(), utf8_bytes(sup::to_str(tag)).ptr()));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return g_entropy_prefix.obj();
}

py::object describe_sealing_key() {
    py::dict out;
    out["scheme"] = SEALING_SCHEME;
    out["key_id"] = "";
    try {
        py::object key = G("_local_sealing_key")();
        if (key.is_none()) return out;
        out["key_id"] = G("_key_id")(key);
        py::dict kw;
        kw["protect"] = true;
        py::object wrapped = G("_dpapi")(key, G("_dpapi_entropy")(), **kw);
        if (sup::truthy(wrapped)) {
            py::dict transport;
            transport["type"] = TRANSPORT_DPAPI;
            transport["blob"] = g_b64encode.call(wrapped).attr("decode")("ascii");
            out["transport"] = transport;
        }
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return out;
}

// _SourceKey
py::object source_init(py::handle self, py::handle info) {
    self.attr("status") = "not-in-archive";
    self.attr("_fernet") = py::none();
    if (!is_map(info)) return py::none();
    py::str kid = sup::lower(text_stripped(get(info, "key_id")));
    py::str scheme = sup::str_or_empty(get(info, "scheme"));
    if (py::len(kid) == 0 || !sup::str_eq(scheme, SEALING_SCHEME)) return py::none();
    self.attr("status") = "unavailable";
    py::object local = G("_local_sealing_key")();
    if (sup::truthy(local) && key_ids_equal(G("_key_id")(local), kid)) {
        self.attr("status") = "same-key";
        return py::none();
    }
    py::object transport = get(info, "transport");
    if (!is_map(transport) || !sup::str_eq(sup::to_str(get(transport, "type")), TRANSPORT_DPAPI)) return py::none();
    py::object wrapped;
    try {
        py::dict kw;
        kw["validate"] = true;
        wrapped = g_b64decode.call(sup::str_or_empty(get(transport, "blob")), **kw);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return py::none();
    }
    py::dict kw;
    kw["protect"] = false;
    py::object unwrapped = G("_dpapi")(wrapped, G("_dpapi_entropy")(), **kw);
    if (!sup::truthy(unwrapped)) return py::none();
    if (!key_ids_equal(G("_key_id")(unwrapped), kid)) return py::none();
    py::object fernet;
    try {
        fernet = sup::import("cryptography.fernet", "Fernet")(unwrapped);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return py::none();
    }
    self.attr("_fernet") = fernet;
    self.attr("status") = "transported";
    return py::none();
}

py::object source_proves_same_machine(py::handle self) {
    py::object status = self.attr("status");
    return py::bool_(sup::str_eq(status, "same-key") || sup::str_eq(status, "transported"));
}

py::object source_decrypt(py::handle self, py::handle value) {
    py::object fernet = sup::getattr_or_none(self, "_fernet");
    if (fernet.is_none() || !sup::truthy(value)) return py::none();
    try {
        py::object token = sup::to_str(value).attr("encode")("ascii");
        return fernet.attr("decrypt")(token).attr("decode")("utf-8");
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return py::none();
}

py::object transfer_sealed(py::handle data, py::handle field, py::handle source) {
    py::str sealed = sup::str_or_empty(data.attr("get")(field));
    if (py::len(sealed) == 0) return py::str("empty");
    py::object cr = G("_crypto")();
    if (!cr.attr("unseal")(sealed).is_none()) return py::str("readable");
    py::object plain = source.attr("decrypt")(sealed);
    if (plain.is_none()) return py::str("unreadable");
    py::object resealed = cr.attr("seal")(plain);
    if (!sup::truthy(resealed)) return py::str("unreadable");
    data[field] = resealed;
    return py::str("resealed");
}

// ---- before the restore -------------------------------------------------------------

py::object user_identities(py::handle session) {
    py::object user = py::tuple(G("_core")())[3];
    py::object rows = session.attr("execute")(g_select.call(user.attr("id"), user.attr("username"))).attr("all")();
    py::dict out;
    for (py::handle row : rows) {
        py::object id = at(row, 0);
        if (id.is_none()) continue;
        out[sup::to_int(id)] = sup::lower(text_stripped(at(row, 1)));
    }
    return out;
}

py::str start_text(py::handle v) {
    if (!sup::truthy(v)) return py::str("");
    if (py::hasattr(v, "isoformat")) return sup::to_str(v.attr("isoformat")());
    return sup::to_str(v);
}

py::object appointment_identities(py::handle session, py::handle appointment_ids) {
    py::object appt = py::tuple(G("_core")())[0];
    py::set distinct;
    for (py::handle v : py::iter(appointment_ids))
        if (!v.is_none()) distinct.add(sup::to_int(v));
    py::list ids = py::reinterpret_steal<py::list>(sup::check(PySequence_List(distinct.ptr())));
    if (PyList_Sort(ids.ptr()) < 0) throw py::error_already_set();
    py::dict out;
    py::object id_col = appt.attr("id");
    py::ssize_t n = py::len(ids);
    for (py::ssize_t i = 0; i < n; i += 500) {
        py::list run = ids[py::slice(i, std::min(n, i + 500), 1)];
        py::object stmt = g_select.call(id_col, appt.attr("patient_id"), appt.attr("start_at"))
                              .attr("where")(id_col.attr("in_")(run));
        for (py::handle row : session.attr("execute")(stmt).attr("all")())
            out[sup::to_int(at(row, 0))] = py::make_tuple(as_int(at(row, 1)), start_text(at(row, 2)));
    }
    return out;
}

py::object before_total_restore(py::handle session, py::handle payload) {
    py::dict state;
    state["failed"] = false;
    state["online_booking_mode"] = "archive";
    state["local_rows"] = py::dict();
    py::object nested;
    try {
        nested = session.attr("begin_nested")();
        py::object present = G("_existing_tables")(session);
        py::object models = G("_models")();
        bool archive_has_booking = contains(G("_extension_sections")(payload), ONLINE_BOOKING);
        state["present"] = present;
        if (!archive_has_booking) {
            state["online_booking_mode"] = "preserve-local";
            py::dict local_rows;
            py::object dump_fn = G("_dump");
            bool any_rows = false;
            for (const char *t : cascade_bound()) {
                if (!contains(present, t)) continue;
                py::list rows;
                for (py::handle r : all_rows(session, models[py::str(t)])) rows.append(dump_fn(r));
                any_rows = any_rows || py::len(rows) > 0;
                local_rows[t] = rows;
            }
            state["local_rows"] = local_rows;
            if (any_rows) {
                state["local_users"] = G("_user_identities")(session);
                py::list ids;
                py::object bookings = get(local_rows, "online_booking");
                if (!bookings.is_none())
                    for (py::handle r : bookings) ids.append(as_int(get(r, "appointment_id")));
                state["local_appointments"] = G("_appointment_identities")(session, ids);
            }
        }
        for (const char *t : cascade_bound())
            if (contains(present, t)) bulk_delete(session, models[py::str(t)]);
        if (archive_has_booking && contains(present, "online_booking_blocklist"))
            bulk_delete(session, models[py::str("online_booking_blocklist")]);
        session.attr("flush")();
        nested.attr("commit")();
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        rollback_quietly(nested);
        state["failed"] = true;
        G("log_exception")("total_restore_cloud_sections_prepare_failed", e.value());
    }
    return state;
}

// ---- online booking section -----------------------------------------------------------

py::object first_row(py::handle tables, py::handle name) {
    py::object rows = tables.attr("get")(name);
    if (!sup::truthy(rows)) return py::none();
    for (py::handle r : py::iter(rows))
        if (is_map(r)) return copy_dict(r);
    return py::none();
}

bool link_usable(py::handle row) {
    if (row.is_none()) return false;
    if (py::len(text_stripped(sup::getattr_or_none(row, "worker_host"))) == 0) return false;
    py::str secret = sup::str_or_empty(sup::getattr_or_none(row, "encrypted_secret"));
    if (py::len(secret) == 0) return true;
    return !G("_crypto")().attr("unseal")(secret).is_none();
}

void replace_single_row(py::handle session, py::handle model, py::handle data) {
    py::object existing = session.attr("get")(model, 1);
    if (!existing.is_none()) {
        session.attr("delete")(existing);
        session.attr("flush")();
    }
    py::dict copy = copy_dict(data);
    copy["id"] = 1;
    session.attr("add")(G("_build")(model, copy));
    session.attr("flush")();
}

void reseal_op_result(py::handle row, py::handle source) {
    py::object raw = get(row, "result_json");
    if (!PyUnicode_Check(raw.ptr()) || !contains(raw, "\"sealed_token\"")) return;
    py::object parsed;
    try {
        parsed = sup::json_loads(raw);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return;
    }
    if (!is_map(parsed)) return;
    py::object status = G("_transfer_sealed")(parsed, "sealed_token", source);
    if (sup::str_eq(status, "resealed")) row[py::str("result_json")] = sup::json_dumps(parsed);
}

using Keep = std::function<bool(py::handle)>;

py::object insert_booking_rows(py::handle session, py::handle tables, py::handle present, py::handle user_ok,
                               py::handle appointment_ok, py::handle source, py::handle include_blocklist) {
    py::object models = G("_models")();
    py::object build_fn = G("_build");
    py::dict counts;

    auto rows_of = [&](const char *name) -> py::object {
        py::object rows = tables.attr("get")(name);
        return sup::truthy(rows) ? rows : py::list();
    };
    auto insert = [&](const char *name, py::handle rows, const Keep &keep,
                      std::vector<const char *> unique_fields) -> py::list {
        py::list restored;
        if (!contains(present, name)) return restored;
        py::object model = models[py::str(name)];
        std::vector<py::set> seen(unique_fields.size());
        long skipped = 0;
        py::object entries = sup::truthy(rows) ? py::reinterpret_borrow<py::object>(rows) : py::list();
        for (py::handle entry : py::iter(entries)) {
            if (!is_map(entry) || !keep(entry)) {
                ++skipped;
                continue;
            }
            bool duplicate = false;
            for (size_t i = 0; i < unique_fields.size() && !duplicate; ++i) {
                py::object v = get(entry, unique_fields[i]);
                if (!v.is_none() && contains(seen[i], v)) duplicate = true;
            }
            if (duplicate) {
                ++skipped;
                continue;
            }
            for (size_t i = 0; i < unique_fields.size(); ++i) {
                py::object v = get(entry, unique_fields[i]);
                if (!v.is_none()) seen[i].add(v);
            }
            session.attr("add")(build_fn(model, entry));
            restored.append(entry);
        }
        session.attr("flush")();
        G("_sync_sequence")(session, model);
        py::dict c;
        c["restored"] = py::len(restored);
        c["skipped"] = skipped;
        counts[name] = c;
        return restored;
    };
    auto user_of = [&](py::handle e) { return sup::truthy(user_ok(as_int(get(e, "doctor_user_id")))); };

    insert("online_booking_doctor", rows_of("online_booking_doctor"), user_of, {"doctor_user_id", "public_id"});
    insert("online_booking_schedule", rows_of("online_booking_schedule"), user_of, {"id"});
    insert("online_booking_closure", rows_of("online_booking_closure"),
           [&](py::handle e) { return get(e, "doctor_user_id").is_none() || user_of(e); }, {"id"});

    py::list bookings;
    for (py::handle e : py::iter(rows_of("online_booking")))
        if (is_map(e)) bookings.append(copy_dict(e));
    if (contains(G("_model_fields")(models[py::str("online_booking")]), "branch_code")) {
        py::str local("");
        try {
            py::object ed = sup::import("app.online_booking.edition");
            local = sup::str_or_empty(ed.attr("local_branch_code")());
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
            local = py::str("");
        }
        if (py::len(local) > 0)
            for (py::handle b : bookings)
                if (py::len(text_stripped(get(b, "branch_code"))) == 0) b[py::str("branch_code")] = local;
    }
    py::list kept_bookings =
        insert("online_booking", bookings, [&](py::handle e) { return sup::truthy(appointment_ok(e)); },
               {"id", "appointment_id", "booking_code", "manage_token_hash"});
    py::set booking_ids;
    for (py::handle b : kept_bookings) {
        py::object id = as_int(get(b, "id"));
        if (!id.is_none()) booking_ids.add(id);
    }

    py::list ops;
    py::object reseal = G("_reseal_op_result");
    for (py::handle e : py::iter(rows_of("online_booking_op"))) {
        if (!is_map(e)) continue;
        py::dict copy = copy_dict(e);
        reseal(copy, source);
        ops.append(copy);
    }
    insert("online_booking_op", ops,
           [&](py::handle e) {
               py::object bid = get(e, "booking_id");
               if (bid.is_none()) return true;
               py::object id = as_int(bid);
               return !id.is_none() && contains(booking_ids, id);
           },
           {"id", "op_key"});

    if (sup::truthy(include_blocklist))
        insert("online_booking_blocklist", rows_of("online_booking_blocklist"),
               [&](py::handle e) { return py::len(text_stripped(get(e, "phone_key"))) > 0; }, {"id", "phone_key"});
    return counts;
}

py::object state_present(py::handle session, py::handle state) {
    py::object present = is_map(state) ? get(state, "present") : py::none();
    return sup::truthy(present) ? present : G("_existing_tables")(session);
}

py::object section_tables_of(py::handle payload, const char *section, bool *found) {
    py::object sec = get(G("_extension_sections")(payload), section);
    *found = is_map(sec);
    if (!*found) return py::dict();
    return get_or(sec, "tables", py::dict());
}

py::object insert_rows_call(py::handle session, py::handle tables, py::handle present, py::object user_ok,
                            py::object appointment_ok, py::handle source, bool include_blocklist) {
    py::dict kw;
    kw["user_ok"] = user_ok;
    kw["appointment_ok"] = appointment_ok;
    kw["source"] = source;
    kw["include_blocklist"] = include_blocklist;
    return G("_insert_booking_rows")(session, tables, present, **kw);
}

// The archived connection row replaces the local one, its sealed secret moved
// to this machine; an unreadable secret leaves the row waiting for a relink,
// with the warning named `relink_warning`. Gives the connection outcome.
const char *restore_connection_row(py::handle session, py::handle model, py::handle conn, py::handle source,
                                   py::handle warnings, const char *relink_warning) {
    py::object status = G("_transfer_sealed")(conn, "encrypted_secret", source);
    bool unreadable = sup::str_eq(status, "unreadable");
    if (unreadable) {
        conn[py::str("state")] = G("_NEEDS_RELINK");
        conn[py::str("last_error_code")] = G("_SECRET_UNREADABLE");
        warnings.attr("append")(G(relink_warning));
    }
    G("_replace_single_row")(session, model, conn);
    return unreadable ? "needs-relink" : "restored";
}

py::object restore_online_booking(py::handle session, py::handle payload, py::handle state, py::handle source,
                                  py::handle warnings) {
    py::object present = state_present(session, state);
    py::object models = G("_models")();
    py::object users_now = G("_user_identities")(session);
    py::object mode = get_or(state, "online_booking_mode", py::str("archive"));
    py::dict result;
    result["mode"] = mode;

    if (sup::str_eq(mode, "preserve-local")) {
        py::object local_rows = get_or(state, "local_rows", py::dict());
        bool any_rows = false;
        for (py::handle rows : py::iter(local_rows.attr("values")()))
            if (sup::truthy(rows)) any_rows = true;
        if (!any_rows) {
            result["tables"] = py::dict();
            return result;
        }
        py::object users_before = get_or(state, "local_users", py::dict());
        py::object appts_before = get_or(state, "local_appointments", py::dict());
        py::object appts_now = G("_appointment_identities")(session, py::list(appts_before.attr("keys")()));
        py::object missing = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyBaseObject_Type))();
        py::object same_user = py::cpp_function([users_now, users_before, missing](py::object uid) {
            if (uid.is_none() || !contains(users_now, uid)) return false;
            return eq(users_now[uid], users_before.attr("get")(uid, missing));
        });
        py::object same_appointment = py::cpp_function([appts_now, appts_before, missing](py::object row) {
            py::object id = as_int(row.attr("get")("appointment_id"));
            if (id.is_none() || !contains(appts_now, id)) return false;
            return eq(appts_now[id], appts_before.attr("get")(id, missing));
        });
        py::object none_source = G("_SourceKey")(py::none());
        result["tables"] = insert_rows_call(session, local_rows, present, same_user, same_appointment, none_source, false);
        return result;
    }

    bool found = false;
    py::object tables = section_tables_of(payload, ONLINE_BOOKING, &found);
    py::list ids;
    py::object bookings = tables.attr("get")("online_booking");
    if (sup::truthy(bookings))
        for (py::handle e : py::iter(bookings))
            if (is_map(e)) ids.append(as_int(get(e, "appointment_id")));
    py::object appts_now = G("_appointment_identities")(session, ids);
    py::object user_ok = py::cpp_function(
        [users_now](py::object uid) { return !uid.is_none() && contains(users_now, uid); });
    py::object appointment_ok = py::cpp_function([appts_now](py::object row) {
        py::object id = as_int(row.attr("get")("appointment_id"));
        return !id.is_none() && contains(appts_now, id);
    });
    result["tables"] = insert_rows_call(session, tables, present, user_ok, appointment_ok, source, true);

    // the Workers connection
    result["connection"] = "absent";
    py::object conn = G("_first_row")(tables, "online_booking_connection");
    if (contains(present, "online_booking_connection") && sup::truthy(conn) &&
        py::len(text_stripped(get(conn, "worker_host"))) > 0) {
        py::object model = models[py::str("online_booking_connection")];
        if (sup::truthy(G("_link_usable")(session.attr("get")(model, 1)))) {
            result["connection"] = "kept-local";
        } else {
            result["connection"] =
                restore_connection_row(session, model, conn, source, warnings, "WARNING_BOOKING_RELINK");
        }
    }

    // the Cloudflare authorisation
    result["cloudflare_authorization"] = "absent";
    py::object cf = G("_first_row")(tables, "online_booking_cf_auth");
    if (!contains(present, "online_booking_cf_auth") || !sup::truthy(cf)) return result;
    if (py::len(sup::str_or_empty(get(cf, "refresh_token_sealed"))) == 0 &&
        py::len(sup::str_or_empty(get(cf, "access_token_sealed"))) == 0)
        return result;
    py::object model = models[py::str("online_booking_cf_auth")];
    py::object local = session.attr("get")(model, 1);
    py::str local_refresh("");
    if (!local.is_none()) local_refresh = sup::str_or_empty(sup::getattr_or_none(local, "refresh_token_sealed"));
    if (py::len(local_refresh) > 0 && !G("_crypto")().attr("unseal")(local_refresh).is_none()) {
        result["cloudflare_authorization"] = "kept-local";
        return result;
    }
    py::object refresh_state = G("_transfer_sealed")(cf, "refresh_token_sealed", source);
    G("_transfer_sealed")(cf, "access_token_sealed", source);
    bool unreadable = sup::str_eq(refresh_state, "unreadable");
    if (unreadable) warnings.attr("append")(G("WARNING_CLOUDFLARE_REAUTH"));
    G("_replace_single_row")(session, model, cf);
    result["cloudflare_authorization"] = unreadable ? "needs-reauthorization" : "restored";
    return result;
}

// ---- cloud services and mobile cloud -----------------------------------------------------

py::object restore_cloud_services(py::handle session, py::handle payload, py::handle state) {
    py::object present = state_present(session, state);
    bool found = false;
    py::object tables = section_tables_of(payload, CLOUD_SERVICES, &found);
    py::dict result;
    if (!found) {
        result["mode"] = "not-in-archive";
        return result;
    }
    result["mode"] = "archive";
    py::object row = G("_first_row")(tables, "cloud_services_state");
    if (row.is_none() || !contains(present, "cloud_services_state")) {
        result["state"] = "absent";
        return result;
    }
    py::object model = G("_models")()[py::str("cloud_services_state")];
    if (!session.attr("get")(model, 1).is_none()) {
        result["state"] = "kept-local";
        return result;
    }
    row[py::str("pending_services")] = "";
    row[py::str("pending_state_hash")] = "";
    row[py::str("pending_actor_id")] = py::none();
    G("_replace_single_row")(session, model, row);
    result["state"] = "restored";
    return result;
}

py::set id_set(py::handle session, py::handle column) {
    py::set out;
    for (py::handle r : session.attr("execute")(g_select.call(column)).attr("all")()) {
        py::object v = at(r, 0);
        if (!v.is_none()) out.add(sup::to_int(v));
    }
    return out;
}

py::object restore_mobile_cloud(py::handle session, py::handle payload, py::handle state, py::handle source,
                                py::handle warnings, py::handle foreign_mobile_restore) {
    py::object present = state_present(session, state);
    bool found = false;
    py::object tables = section_tables_of(payload, MOBILE_CLOUD, &found);
    py::dict result;
    if (!found) {
        result["mode"] = "not-in-archive";
        return result;
    }
    bool foreign = sup::truthy(foreign_mobile_restore);
    py::object models = G("_models")();
    result["mode"] = "archive";
    result["connection"] = "absent";

    py::object conn = G("_first_row")(tables, "mobile_cloud_connection");
    if (contains(present, "mobile_cloud_connection") && sup::truthy(conn) &&
        py::len(text_stripped(get(conn, "worker_host"))) > 0) {
        py::object model = models[py::str("mobile_cloud_connection")];
        if (sup::truthy(G("_link_usable")(session.attr("get")(model, 1)))) {
            result["connection"] = "kept-local";
        } else if (foreign && !sup::truthy(source.attr("proves_same_machine"))) {
            result["connection"] = "not-cloned";
            warnings.attr("append")(G("WARNING_MOBILE_NOT_CLONED"));
        } else {
            result["connection"] =
                restore_connection_row(session, model, conn, source, warnings, "WARNING_MOBILE_RELINK");
        }
    }

    result["push_subscriptions"] = "kept-local";
    if (contains(present, "mobile_push_subscription") && !foreign) {
        py::tuple core_models = py::tuple(G("_core")());
        py::set device_ids = id_set(session, core_models[1].attr("id"));
        py::set user_ids = id_set(session, core_models[3].attr("id"));
        py::object model = models[py::str("mobile_push_subscription")];
        bulk_delete(session, model);
        session.attr("flush")();
        py::set seen_ids, seen_devices;
        long restored = 0;
        py::object build_fn = G("_build");
        py::object rows = tables.attr("get")("mobile_push_subscription");
        if (sup::truthy(rows)) {
            for (py::handle e : py::iter(rows)) {
                if (!is_map(e)) continue;
                py::object device_id = as_int(get(e, "device_id"));
                if (!contains(device_ids, device_id) || !contains(user_ids, as_int(get(e, "user_id")))) continue;
                py::object id = get(e, "id");
                if (contains(seen_devices, device_id) || (!id.is_none() && contains(seen_ids, id))) continue;
                seen_devices.add(device_id);
                seen_ids.add(id);
                session.attr("add")(build_fn(model, e));
                ++restored;
            }
        }
        session.attr("flush")();
        G("_sync_sequence")(session, model);
        result["push_subscriptions"] = restored;
    }

    if (sup::str_eq(source.attr("status"), "transported")) {
        py::object setting_model = py::tuple(G("_core")())[2];
        py::object stmt = g_select.call(setting_model)
                              .attr("where")(setting_model.attr("key").attr("__eq__")(G("_VAPID_PRIVATE_SETTING")));
        py::object setting = sup::first(session, stmt);
        if (!setting.is_none()) {
            py::str value = sup::str_or_empty(sup::getattr_or_none(setting, "value"));
            if (py::len(value) > 0) {
                py::dict holder;
                holder["value"] = value;
                if (sup::str_eq(G("_transfer_sealed")(holder, "value", source), "resealed")) {
                    setting.attr("value") = holder["value"];
                    session.attr("add")(setting);
                    session.attr("flush")();
                    result["push_key"] = "resealed";
                }
            }
        }
    }
    return result;
}

// ---- after the restore ------------------------------------------------------------------

py::object after_total_restore(py::handle session, py::handle payload, py::handle state_in,
                               py::handle foreign_mobile_restore) {
    py::object state = py::reinterpret_borrow<py::object>(state_in);
    if (!is_map(state)) {
        py::dict failed;
        failed["failed"] = true;
        state = failed;
    }
    py::list warnings;
    py::dict summary;
    py::object failed_text = G("WARNING_SECTION_FAILED");
    auto section_failed = [&](const char *name) {
        return failed_text.attr("replace")("{section}", name);
    };
    if (sup::truthy(get(state, "failed"))) {
        warnings.append(section_failed(ONLINE_BOOKING));
        py::dict s;
        s["failed"] = true;
        py::dict out;
        out["summary"] = s;
        out["warnings"] = warnings;
        return out;
    }
    py::object info = is_map(payload) ? get(payload, "sealed_secrets") : py::none();
    py::object source = G("_SourceKey")(info);
    summary["sealed_secrets"] = source.attr("status");
    bool foreign = sup::truthy(foreign_mobile_restore);

    struct Step {
        const char *name;
        std::function<py::object()> run;
    };
    std::vector<Step> steps = {
        {ONLINE_BOOKING,
         [&] { return G("_restore_online_booking")(session, payload, state, source, warnings); }},
        {CLOUD_SERVICES, [&] { return G("_restore_cloud_services")(session, payload, state); }},
        {MOBILE_CLOUD,
         [&] {
             py::dict kw;
             kw["foreign_mobile_restore"] = foreign;
             return G("_restore_mobile_cloud")(session, payload, state, source, warnings, **kw);
         }},
    };
    for (const Step &step : steps) {
        py::ssize_t marker = py::len(warnings);
        py::object nested;
        try {
            nested = session.attr("begin_nested")();
            summary[step.name] = step.run();
            nested.attr("commit")();
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
            rollback_quietly(nested);
            if (PyList_SetSlice(warnings.ptr(), marker, PY_SSIZE_T_MAX, nullptr) < 0) throw py::error_already_set();
            py::dict f;
            f["failed"] = true;
            summary[step.name] = f;
            warnings.append(section_failed(step.name));
            py::dict kw;
            kw["section"] = step.name;
            G("log_exception")("total_restore_cloud_section_failed", e.value(), **kw);
        }
    }
    try {
        py::dict kw;
        kw["summary"] = summary;
        kw["warnings"] = py::len(warnings);
        G("log_runtime_event")("total_restore_cloud_sections", **kw);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    py::list unique;
    py::set seen;
    for (py::handle w : warnings) {
        if (contains(seen, w)) continue;
        seen.add(w);
        unique.append(w);
    }
    py::dict out;
    out["summary"] = summary;
    out["warnings"] = unique;
    return out;
}

// ---- bindings of the Python-facing signatures ---------------------------------------------

py::object f_build_extension_sections(py::handle s, py::handle v) { return build_extension_sections(s, v); }
py::object f_models() { return models_fn(); }
py::object f_existing_tables(py::handle s) { return existing_tables(s); }
py::object f_dump(py::handle r) { return dump(r); }
py::object f_model_fields(py::handle m) { return model_fields(m); }
py::object f_build(py::handle m, py::handle r) { return build(m, r); }
py::object f_as_int(py::handle v) { return as_int(v); }
py::object f_sync_sequence(py::handle s, py::handle m) {
    sync_sequence(s, m);
    return py::none();
}
py::object f_edition_tag() { return edition_tag(); }
py::object f_link_identity() { return link_identity(); }
py::object f_extension_sections(py::handle p) { return extension_sections(p); }
py::object f_crypto() { return crypto(); }
py::object f_core() { return core(); }
py::object f_write_extension_sections(py::handle a, py::handle m, py::handle s) {
    write_extension_sections(a, m, s);
    return py::none();
}
py::object f_read_extension_section(py::handle a, py::handle n, py::handle s, py::handle m) {
    return read_extension_section(a, n, s, m);
}
py::object f_is_extension_section(py::handle k) { return py::bool_(is_extension_section(k)); }
py::object f_key_id(py::handle k) { return key_id(k); }
py::object f_local_sealing_key() { return local_sealing_key(); }
py::object f_dpapi(py::handle d, py::handle e, py::handle p) { return dpapi(d, e, p); }
py::object f_dpapi_entropy() { return dpapi_entropy(); }
py::object f_describe_sealing_key() { return describe_sealing_key(); }
py::object f_transfer_sealed(py::handle d, py::handle f, py::handle s) { return transfer_sealed(d, f, s); }
py::object f_before_total_restore(py::handle s, py::handle p) { return before_total_restore(s, p); }
py::object f_user_identities(py::handle s) { return user_identities(s); }
py::object f_appointment_identities(py::handle s, py::handle ids) { return appointment_identities(s, ids); }
py::object f_restore_online_booking(py::handle s, py::handle p, py::handle st, py::handle src, py::handle w) {
    return restore_online_booking(s, p, st, src, w);
}
py::object f_insert_booking_rows(py::handle s, py::handle t, py::handle p, py::handle u, py::handle a,
                                 py::handle src, py::handle b) {
    return insert_booking_rows(s, t, p, u, a, src, b);
}
py::object f_reseal_op_result(py::handle r, py::handle s) {
    reseal_op_result(r, s);
    return py::none();
}
py::object f_first_row(py::handle t, py::handle n) { return first_row(t, n); }
py::object f_link_usable(py::handle r) { return py::bool_(link_usable(r)); }
py::object f_replace_single_row(py::handle s, py::handle m, py::handle d) {
    replace_single_row(s, m, d);
    return py::none();
}
py::object f_restore_cloud_services(py::handle s, py::handle p, py::handle st) {
    return restore_cloud_services(s, p, st);
}
py::object f_restore_mobile_cloud(py::handle s, py::handle p, py::handle st, py::handle src, py::handle w,
                                  py::handle f) {
    return restore_mobile_cloud(s, p, st, src, w, f);
}
py::object f_after_total_restore(py::handle s, py::handle p, py::handle st, py::handle f) {
    return after_total_restore(s, p, st, f);
}

}  // namespace

SUP_MODULE(skyparcels, "Cloud sections of a total backup and their restore.") {
    G.bind(m);
    g_urlsafe_b64encode.set(sup::import("base64", "urlsafe_b64encode"));
    g_b64encode.set(sup::import("base64", "b64encode"));
    g_b64decode.set(sup::import("base64", "b64decode"));
    g_sha256.set(sup::import("hashlib", "sha256"));
    g_compare_digest.set(sup::import("hmac", "compare_digest"));
    sup::import("json");
    g_os.set(sup::import("os"));
    g_OrderedDict.set(sup::import("collections", "OrderedDict"));
    py::handle ordered = g_OrderedDict.get();
    sup::import("sqlmodel", "Session");
    g_select.set(sup::import("sqlalchemy", "select"));
    g_delete.set(sup::import("sqlalchemy", "delete"));
    g_inspect.set(sup::import("sqlalchemy", "inspect"));
    g_text.set(sup::import("sqlalchemy", "text"));
    m.attr("log_exception") = sup::import("app.logging_utils", "log_exception");
    m.attr("log_runtime_event") = sup::import("app.logging_utils", "log_runtime_event");
    m.attr("utc_now_naive") = sup::import("app.clockkit", "utc_now_naive");

    // catalogue
    m.attr("SECTION_ONLINE_BOOKING") = ONLINE_BOOKING;
    m.attr("SECTION_CLOUD_SERVICES") = CLOUD_SERVICES;
    m.attr("SECTION_MOBILE_CLOUD") = MOBILE_CLOUD;
    {
        py::list names;
        for (const Section &s : catalogue()) names.append(s.name);
        m.attr("EXTENSION_SECTIONS") = names;
    }
    m.attr("EXTENSION_SECTION_SCHEMA_VERSION") = 1;
    py::object section_tables = ordered();
    for (const Section &s : catalogue()) {
        py::list names;
        for (const char *t : s.tables) names.append(t);
        section_tables[py::str(s.name)] = py::tuple(names);
    }
    m.attr("_SECTION_TABLES") = section_tables;
    py::list cascade;
    for (const char *t : cascade_bound()) cascade.append(t);
    m.attr("_CASCADE_BOUND_TABLES") = py::tuple(cascade);

    // sealing
    m.attr("_SEALING_SCHEME") = SEALING_SCHEME;
    m.attr("_TRANSPORT_DPAPI") = TRANSPORT_DPAPI;
    g_seal_prefix.set(py::bytes(SEALING_KEY_PREFIX));
    g_key_id_prefix.set(py::bytes(KEY_ID_PREFIX));
    g_entropy_prefix.set(py::bytes(DPAPI_ENTROPY_PREFIX));
    g_probe.set(py::str(SEALING_PROBE));
    m.attr("_SEALING_KEY_PREFIX") = g_seal_prefix.obj();
    m.attr("_KEY_ID_PREFIX") = g_key_id_prefix.obj();
    m.attr("_DPAPI_ENTROPY_PREFIX") = g_entropy_prefix.obj();
    m.attr("_SEALING_PROBE") = g_probe.obj();
    {
        py::object ctypes = sup::import("ctypes");
        py::list fields;
        fields.append(py::make_tuple("cbData", ctypes.attr("c_uint32")));
        fields.append(py::make_tuple("pbData", ctypes.attr("POINTER")(ctypes.attr("c_char"))));
        py::dict ns;
        ns["_fields_"] = fields;
        ns["__doc__"] = "DATA_BLOB of the Windows data-protection API.";
        sup::add_class(m, "_Blob", py::make_tuple(ctypes.attr("Structure")), ns);
    }

    // restore words and warnings
    m.attr("_NEEDS_RELINK") = NEEDS_RELINK;
    m.attr("_SECRET_UNREADABLE") = SECRET_UNREADABLE;
    m.attr("_VAPID_PRIVATE_SETTING") = VAPID_PRIVATE_SETTING;
    m.attr("WARNING_BOOKING_RELINK") = WARNING_BOOKING_RELINK;
    m.attr("WARNING_CLOUDFLARE_REAUTH") = WARNING_CLOUDFLARE_REAUTH;
    m.attr("WARNING_MOBILE_RELINK") = WARNING_MOBILE_RELINK;
    m.attr("WARNING_MOBILE_NOT_CLONED") = WARNING_MOBILE_NOT_CLONED;
    m.attr("WARNING_SECTION_FAILED") = WARNING_SECTION_FAILED;

    sup::def(m, "build_extension_sections(session, app_version)", &f_build_extension_sections);
    sup::def(m, "_models()", &f_models);
    sup::def(m, "_existing_tables(session)", &f_existing_tables);
    sup::def(m, "_dump(record)", &f_dump);
    sup::def(m, "_model_fields(model)", &f_model_fields);
    sup::def(m, "_build(model, row)", &f_build);
    sup::def(m, "_as_int(value)", &f_as_int);
    sup::def(m, "_sync_sequence(session, model)", &f_sync_sequence);
    sup::def(m, "_edition_tag()", &f_edition_tag);
    sup::def(m, "_link_identity()", &f_link_identity);
    sup::def(m, "_extension_sections(payload)", &f_extension_sections);
    sup::def(m, "_crypto()", &f_crypto);
    sup::def(m, "_core()", &f_core);

    sup::def(m, "write_extension_sections(archive, manifest, sections)", &f_write_extension_sections);
    sup::def(m, "read_extension_section(archive, names, section_name, meta)", &f_read_extension_section);
    sup::def(m, "is_extension_section(section_key)", &f_is_extension_section);

    sup::def(m, "_key_id(key)", &f_key_id);
    sup::def(m, "_local_sealing_key()", &f_local_sealing_key);
    sup::def(m, "_dpapi(data, entropy, *, protect)", &f_dpapi);
    sup::def(m, "_dpapi_entropy()", &f_dpapi_entropy);
    sup::def(m, "describe_sealing_key()", &f_describe_sealing_key);
    {
        py::dict ns;
        ns["__doc__"] = "How the tokens of an archive can be opened on this server.";
        ns["__init__"] = sup::function(m, "__init__(self, info)", &source_init);
        ns["decrypt"] = sup::function(m, "decrypt(self, value)", &source_decrypt);
        py::object property = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyProperty_Type));
        ns["proves_same_machine"] =
            property(sup::function(m, "proves_same_machine(self)", &source_proves_same_machine));
        sup::add_class(m, "_SourceKey", py::tuple(), ns);
    }
    sup::def(m, "_transfer_sealed(data, field, source)", &f_transfer_sealed);

    sup::def(m, "before_total_restore(session, payload)", &f_before_total_restore);
    sup::def(m, "_user_identities(session)", &f_user_identities);
    sup::def(m, "_appointment_identities(session, appointment_ids)", &f_appointment_identities);

    sup::def(m, "_restore_online_booking(session, payload, state, source, warnings)", &f_restore_online_booking);
    sup::def(m,
             "_insert_booking_rows(session, tables, present, *, user_ok, appointment_ok, source, include_blocklist)",
             &f_insert_booking_rows);
    sup::def(m, "_reseal_op_result(row, source)", &f_reseal_op_result);
    sup::def(m, "_first_row(tables, name)", &f_first_row);
    sup::def(m, "_link_usable(row)", &f_link_usable);
    sup::def(m, "_replace_single_row(session, model, data)", &f_replace_single_row);
    sup::def(m, "_restore_cloud_services(session, payload, state)", &f_restore_cloud_services);
    sup::def(m, "_restore_mobile_cloud(session, payload, state, source, warnings, *, foreign_mobile_restore)",
             &f_restore_mobile_cloud);
    sup::def(m, "after_total_restore(session, payload, state, *, foreign_mobile_restore=False)",
             &f_after_total_restore);
}
