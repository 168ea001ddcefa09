// Doctor photos for the booking page: an uploaded data URL checked, decoded,
// turned upright, flattened onto white, cut to its centred square and encoded
// as a small WEBP (normalize_photo), and kept as one settings row per doctor
// (set_photo, delete_photo, photos_for).
//
// Cheap guards run first: the form and the size estimate on the text, the
// pixel count on the header, the integrity check before the full decode.
// The encoding ladder then tries 320, 256 and 200 pixels, each at qualities
// 86, 78, 70 and 60, and keeps the first file of at most MAX_PHOTO_BYTES.
#include <sup/function.hpp>
#include <sup/idsequence.hpp>
#include <sup/module.hpp>
#include <sup/orm.hpp>
#include <sup/py.hpp>

#include <initializer_list>

namespace portraitbox {

namespace py = pybind11;
using namespace pybind11::literals;

// Both limits are inclusive, because the checks refuse only what lies above them. For example,
// 5000 by 8000 pixels is exactly 40000000 and passes.
constexpr long long kMaxUploadBytes = 8388608;
constexpr long long kMaxSourcePixels = 40000000;
// Counts the bytes of the WEBP file, not the stored text. A full 40960 byte file becomes 54616
// base64 characters, plus 23 for the prefix.
constexpr long long kMaxPhotoBytes = 40960;
constexpr long long kOutputEdge = 320;
constexpr long long kMinSourceEdge = 16;
constexpr const char *kKeyPrefix = "online_booking.doctor_photo.";
constexpr const char *kResultPrefix = "data:image/webp;base64,";

constexpr const char *kBadType = "الصورة لازم تكون PNG أو JPEG أو WEBP.";
constexpr const char *kTooLarge = "حجم الصورة كبير جدًا (الحد 8MB).";
constexpr const char *kBadBase64 = "ملف الصورة تالف.";
constexpr const char *kBadDimensions = "أبعاد الصورة غير مناسبة.";
constexpr const char *kBadImage = "ملف الصورة تالف أو غير مدعوم.";
constexpr const char *kNoFit = "تعذر ضغط الصورة، جرّب صورة تانية.";
constexpr const char *kUnknownFields = "حقول غير معروفة: ";

// Python objects shared by the functions below. The Keep members start without a value and are
// filled in the module body at load, before a caller can reach a function that uses them.
struct State {
    sup::Imported re{"re"};
    sup::Imported a2b_base64{"binascii", "a2b_base64"};
    sup::Imported b64encode{"base64", "b64encode"};
    sup::Imported BytesIO{"io", "BytesIO"};
    sup::Imported Image{"PIL.Image"};
    sup::Imported ImageOps{"PIL.ImageOps"};
    sup::Imported HTTPException{"fastapi", "HTTPException"};
    sup::Imported SystemSetting{"app.models", "SystemSetting"};
    sup::Imported select{"sqlmodel", "select"};
    sup::Imported rules{"app.online_booking.rules"};
    sup::Keep upload_re, stored_re, space_re;
    sup::Keep LANCZOS;
};
State st;

// Interned: the photo normalising is a measured path.
sup::Name n_format{"format"};
sup::Name n_width{"width"};
sup::Name n_height{"height"};
sup::Name n_mode{"mode"};

// Only builds the exception. refuse raises it for fixed messages, while set_photo raises it itself
// because its detail is put together at run time.
py::object bad(py::handle message) { return st.HTTPException.call("status_code"_a = 400, "detail"_a = message); }

[[noreturn]] void refuse(const char *message) {
    py::object exc = bad(sup::text(message));
    // The error has to be pending in Python before error_already_set is constructed, since that
    // constructor picks up the pending error.
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

// len(body) * 3 // 4
long long estimated_bytes(py::handle body) { return static_cast<long long>(PyUnicode_GET_LENGTH(body.ptr())) * 3 / 4; }

// Each call wraps the bytes in a new BytesIO, so every open starts reading at position 0. Pillow's
// open reads the header and leaves the pixels undecoded.
py::object open_image(py::handle raw) { return st.Image.attr("open")(st.BytesIO.call(raw)); }

// Steps 6 to 8: probe, verify, decode, orientation and colour.
py::object decoded_rgb(py::handle raw) {
    try {
        py::object probe = open_image(raw);
        py::object format = sup::getattr(probe, n_format);
        // The format Pillow found in the bytes decides here. The type named in the data URL is not
        // compared with it, so a PNG labelled as jpeg is still accepted.
        if (!sup::str_eq(format, "PNG") && !sup::str_eq(format, "JPEG") && !sup::str_eq(format, "WEBP"))
            refuse(kBadType);
        long long width = sup::to_ll(sup::getattr(probe, n_width));
        long long height = sup::to_ll(sup::getattr(probe, n_height));
        // These sizes come from the header, so an oversized picture is refused before memory is
        // spent on its pixels. The product is computed in long long.
        if (width < kMinSourceEdge || height < kMinSourceEdge || width * height > kMaxSourcePixels)
            refuse(kBadDimensions);
        // Pillow's verify leaves the image object unusable for decoding, which is why the probe is
        // dropped and the same bytes are opened a second time below.
        probe.attr("verify")();
        probe = py::none();

        py::object picture = open_image(raw);
        picture.attr("load")();
        // Applies the EXIF orientation to the pixels, which can swap width and height.
        // normalize_photo therefore reads the size again from the returned picture instead of
        // using the header values.
        picture = st.ImageOps.attr("exif_transpose")(picture);
        py::object mode = sup::getattr(picture, n_mode);
        // These modes can carry transparency. Converting them straight to RGB would drop the alpha
        // and show whatever colour lies under transparent pixels. With the alpha channel as paste
        // mask, alpha 0 gives white, alpha 255 the picture's own colour, and values between give a
        // blend.
        if (sup::str_eq(mode, "RGBA") || sup::str_eq(mode, "LA") || sup::str_eq(mode, "P")) {
            py::object rgba = picture.attr("convert")("RGBA");
            py::object white = st.Image.attr("new")("RGB", rgba.attr("size"), py::make_tuple(255, 255, 255));
            white.attr("paste")(rgba, "mask"_a = rgba.attr("getchannel")("A"));
            return white;
        }
        return picture.attr("convert")("RGB");
    } catch (py::error_already_set &e) {
        // The refusals inside the try are Python errors too, so HTTPException is passed on;
        // otherwise a wrong type or size would be reported as a damaged image. Other ordinary
        // errors leave the handler and end in the refusal after it.
        if (!sup::is_ordinary(e) || sup::error_matches(e, st.HTTPException.get())) throw;
    }
    refuse(kBadImage);
}

py::object encode_webp(py::handle frame, int quality) {
    py::object out = st.BytesIO.call();
    // Method 6 is the slowest WEBP setting and gives the smallest files, which helps a picture fit
    // at a higher quality.
    frame.attr("save")(out, "format"_a = "WEBP", "quality"_a = quality, "method"_a = 6);
    // getvalue returns the whole buffer whatever the stream position is, so no seek is needed
    // after the save.
    return out.attr("getvalue")();
}

// Runs the checks from cheap to costly, then crops, scales and encodes. Each way out is either the
// finished data URL or an exception; a None or blank input fails the pattern and is refused as a
// wrong type.
py::object normalize_photo(py::handle data_url) {
    py::str text = sup::strip(sup::str_or_empty(data_url));
    py::object match = st.upload_re.attr("match")(text);
    if (match.is_none()) refuse(kBadType);
    // The upload pattern allows whitespace inside the base64 text, as in wrapped lines. It has to
    // go before the size estimate, which would count it, and before the strict decoder, which
    // would reject it.
    py::object body = st.space_re.attr("sub")("", match.attr("group")(2));
    if (estimated_bytes(body) > kMaxUploadBytes) refuse(kTooLarge);
    py::object raw;
    try {
        // Strict mode raises on misplaced padding and stray characters, where the default decoder
        // would skip characters outside the alphabet and return other bytes.
        raw = st.a2b_base64.call(body, "strict_mode"_a = true);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        refuse(kBadBase64);
    }

    py::object picture = decoded_rgb(raw);
    long long width = sup::to_ll(sup::getattr(picture, n_width));
    long long height = sup::to_ll(sup::getattr(picture, n_height));
    long long edge = std::min(width, height);
    if (width != height) {
        // Integer division puts an odd leftover pixel on the right or bottom. At 401 by 300 the
        // edge is 300 and left is 50, so the box spans 50 to 350, cutting 50 pixels on the left
        // and 51 on the right.
        long long left = (width - edge) / 2, top = (height - edge) / 2;
        picture = picture.attr("crop")(py::make_tuple(left, top, left + edge, top + edge));
    }
    // Pictures are only ever scaled down. One with an edge of 250 is encoded at 250 for the
    // targets 320 and 256, and is first shrunk at 200. Each resize starts from the cropped
    // picture, not from the previous frame, so losses do not add up.
    for (long long target : {kOutputEdge, 256LL, 200LL}) {
        py::object frame = edge > target ? picture.attr("resize")(py::make_tuple(target, target), st.LANCZOS.get())
                                         : picture;
        // All qualities of one size are tried before the next smaller size, so resolution is given
        // up last. At most twelve encodings are made.
        for (int quality : {86, 78, 70, 60}) {
            py::object data = encode_webp(frame, quality);
            if (PyBytes_GET_SIZE(data.ptr()) <= kMaxPhotoBytes)
                return sup::text(kResultPrefix) + st.b64encode.call(data).attr("decode")("ascii");
        }
    }
    refuse(kNoFit);
}

// Converting the id to an integer first gives one key per doctor, so 17 and "17" lead to the same
// row.
py::object photo_key(py::handle doctor_user_id) {
    return sup::text(kKeyPrefix) + sup::to_str(sup::to_int(doctor_user_id));
}

// Stricter on form than the upload pattern: no whitespace and no "jpg" type. The fullmatch also
// rejects a trailing newline, which a closing dollar sign alone would let through.
py::object valid_stored(py::handle value) {
    if (!sup::truthy(value)) return py::bool_(false);
    if (st.stored_re.attr("fullmatch")(value).is_none()) return py::bool_(false);
    py::str body = value.attr("split")(",", 1)[py::int_(1)];
    // The estimate counts padding as data, so it is subtracted to get the exact size. A 40960 byte
    // file has 54616 characters with two padding signs: 54616 * 3 / 4 is 40962, less 2 is 40960,
    // which just passes.
    long long padding = PyUnicode_GET_LENGTH(body.ptr()) - PyUnicode_GET_LENGTH(body.attr("rstrip")("=").ptr());
    return py::bool_(estimated_bytes(body) - padding <= kMaxPhotoBytes);
}

py::object photos_for(py::handle session, py::handle doctor_user_ids) {
    sup::refuse_text_ids(doctor_user_ids, "doctor_user_ids");
    py::set unique;
    // Ids are made integers before they enter the set, so duplicates in different spellings
    // collapse into one. Sorting then gives the query the same key order for the same doctors.
    for (py::handle id : doctor_user_ids) unique.add(sup::to_int(id));
    py::list ids = py::reinterpret_steal<py::list>(sup::check(PySequence_List(unique.ptr())));
    if (PyList_Sort(ids.ptr()) < 0) throw py::error_already_set();
    py::dict photos;
    // Without ids the session is not touched.
    if (ids.empty()) return photos;
    py::list keys;
    for (py::handle id : ids) keys.append(photo_key(id));
    py::object model = st.SystemSetting.obj();
    py::object stmt = sup::where(st.select.call(model), {model.attr("key").attr("in_")(keys)});
    Py_ssize_t prefix = static_cast<Py_ssize_t>(PyUnicode_GET_LENGTH(sup::text(kKeyPrefix).ptr()));
    for (py::handle row : sup::all(session, stmt)) {
        py::str value = sup::strip(sup::str_or_empty(sup::getattr(row, "value")));
        if (!sup::truthy(valid_stored(value))) continue;
        py::object key = sup::getattr(row, "key");
        // The doctor id is recovered from the key by cutting off the 28 characters of the prefix:
        // a key ending in "doctor_photo.17" gives "17", then the integer 17. This relies on
        // photo_key being the one that builds the queried keys.
        py::object suffix = sup::steal(PySequence_GetSlice(key.ptr(), prefix, PY_SSIZE_T_MAX));
        photos[sup::to_int(suffix)] = value;
    }
    return photos;
}

// The member is fetched from the rules module at each use, not kept from load.
py::object rules_member(const char *name) { return st.rules.attr(name); }

py::object require_doctor_id(py::handle session, py::handle doctor_user_id) {
    py::object user = rules_member("_require_clinical_doctor")(session, doctor_user_id);
    return sup::to_int(sup::getattr(user, "id"));
}

// The shared write path of set_photo and delete_photo. The cache is dropped after the commit,
// because a read between an earlier drop and the commit could cache the old value again.
py::object store_photo(py::handle session, py::handle user_id, py::handle photo, py::handle actor_id,
                       const char *action, py::dict meta) {
    py::object key = photo_key(user_id);
    // keyed by the settings-key texts (values, not literals)
    py::dict values;
    values[key] = photo;
    rules_member("_write_settings")(session, values);
    rules_member("_commit_with_audit")(session, actor_id, action, meta);
    py::list keys;
    keys.append(key);
    rules_member("_invalidate")(keys);
    return py::dict("doctor_user_id"_a = user_id, "photo"_a = photo);
}

py::object set_photo(py::handle session, py::handle doctor_user_id, py::handle payload, py::handle actor_id) {
    // dict(payload or {})
    py::dict data = sup::truthy(payload)
                        ? py::dict(sup::steal(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type), payload.ptr())))
                        : py::dict();
    // Unknown fields are refused before the doctor lookup and the image work. They are sorted so
    // the message does not depend on payload order: extra fields "b" and "a" are reported as "a,
    // b".
    py::list unknown;
    for (auto item : data)
        if (!sup::str_eq(item.first, "photo")) unknown.append(item.first);
    if (!unknown.empty()) {
        if (PyList_Sort(unknown.ptr()) < 0) throw py::error_already_set();
        py::object detail = sup::text(kUnknownFields) + py::str(", ").attr("join")(unknown);
        py::object exc = bad(detail);
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
        throw py::error_already_set();
    }
    // The doctor check comes before the photo is decoded, so a refused doctor costs no image work.
    // The id used from here on is the one of the user found.
    py::object user_id = require_doctor_id(session, doctor_user_id);
    py::object photo = normalize_photo(sup::mapping_get(data, "photo"));
    py::object body = photo.attr("split")(",", 1)[py::int_(1)];
    return store_photo(session, user_id, photo, actor_id, "online_booking.doctor_photo_updated",
                       py::dict("doctor_user_id"_a = user_id, "bytes"_a = estimated_bytes(body)));
}

// No row is deleted here. Removal writes a new value under the doctor's key and takes the same
// write, audit and cache steps as an upload.
py::object delete_photo(py::handle session, py::handle doctor_user_id, py::handle actor_id) {
    py::object user_id = require_doctor_id(session, doctor_user_id);
    return store_photo(session, user_id, py::str(""), actor_id, "online_booking.doctor_photo_removed",
                       py::dict("doctor_user_id"_a = user_id));
}

}  // namespace portraitbox

using namespace portraitbox;

SUP_MODULE(portraitbox, "Doctor photos of the booking page: normalisation and storage.") {
    py::object compile = st.re.attr("compile");
    // The second group is the base64 body that normalize_photo reads, so a new group in front of
    // it would shift that index.
    st.upload_re.set(compile(R"(^data:image/(png|jpeg|jpg|webp);base64,([A-Za-z0-9+/=\s]+)$)"));
    st.stored_re.set(compile(R"(^data:image/(jpeg|webp|png);base64,[A-Za-z0-9+/=]+$)"));
    st.space_re.set(compile(R"(\s+)"));
    st.LANCZOS.set(st.Image.attr("LANCZOS"));

    // These attributes are copies for Python callers. The functions above read the C++ constants,
    // so assigning to an attribute does not change a limit.
    m.attr("MAX_UPLOAD_BYTES") = kMaxUploadBytes;
    m.attr("MAX_SOURCE_PIXELS") = kMaxSourcePixels;
    m.attr("MAX_PHOTO_BYTES") = kMaxPhotoBytes;
    m.attr("OUTPUT_EDGE") = kOutputEdge;
    m.attr("KEY_PREFIX") = kKeyPrefix;
    m.attr("_UPLOAD_RE") = st.upload_re.obj();
    m.attr("_STORED_RE") = st.stored_re.obj();
    m.attr("rules") = st.rules.obj();

    sup::def(m, "_bad(message)", &bad);
    sup::def(m, "normalize_photo(data_url)", &normalize_photo,
             "Turns an uploaded PNG, JPEG or WEBP data URL into the stored doctor photo: decoded,\n"
             "turned upright, flattened on white, cropped square, scaled to at most 320 px and encoded\n"
             "as WEBP of at most 40 KB. Returns the 'data:image/webp;base64,...' text.\n"
             "Raises HTTPException 400 with an Arabic detail for another type or no data URL, an\n"
             "upload over 8 MB, broken base64, dimensions under 16 px or over 40 megapixels, an image\n"
             "that does not decode, or one that cannot be made small enough.");
    sup::def(m, "photo_key(doctor_user_id)", &photo_key,
             "Returns the system-setting key under which a doctor's photo is stored. Raises ValueError\n"
             "or TypeError for an id int() refuses.");
    sup::def(m, "_valid_stored(value)", &valid_stored);
    sup::def(m, "photos_for(session, doctor_user_ids)", &photos_for,
             "Returns {doctor user id: photo data URL} of the given doctors that have a valid stored\n"
             "photo; stored values that are no valid image data URL within the size limit are left\n"
             "out. Raises TypeError when `doctor_user_ids` is a text, not a sequence of ids.");
    sup::def(m, "set_photo(session, doctor_user_id, payload, actor_id)", &set_photo,
             "Stores a clinical doctor's booking-page photo from a payload {'photo': data URL}\n"
             "(normalize_photo), audits, commits and drops the cached settings. Returns\n"
             "{'doctor_user_id', 'photo'}. Raises HTTPException 400 naming unknown payload fields, the\n"
             "doctor check's 404 (no such user) or 400 (not clinical, not active), and\n"
             "normalize_photo's refusals.");
    sup::def(m, "delete_photo(session, doctor_user_id, actor_id)", &delete_photo,
             "Clears a clinical doctor's booking-page photo, audits and commits. Returns\n"
             "{'doctor_user_id', 'photo': ''}. Raises the doctor check's HTTPException 404 or 400.");
}
