// Internal: thin wrappers over the support library, so that its helpers can be
// checked against the interpreter from Python, and call-overhead probes.
#include <sup/childprocess.hpp>
#include <sup/deepcopy.hpp>
#include <shared/money/centsum.hpp>
#include <shared/money/collected.hpp>
#include <shared/money/finiteamount.hpp>
#include <sup/idsequence.hpp>
#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/orm.hpp>
#include <sup/py.hpp>
#include <sup/rollback.hpp>
#include <sup/settings.hpp>

#include <array>
#include <climits>
#include <utility>

namespace {

namespace py = pybind11;

// The value always passes through a C double and comes back as a Python float, also when x was
// given as an int.
py::object round_to(py::handle x, py::handle n) {
    // ndigits as round() reads it (__index__: no text, no float); beyond
    // int's range, any int's, round() answers as at its ends: x itself, or zero
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(n.ptr()));
    // PyNumber_Index gives a new reference or NULL with the error set, so a float or text as
    // ndigits raises its TypeError here.
    if (!index) throw py::error_already_set();
    int overflow = 0;
    // For an int outside long long this call returns -1 and sets overflow to 1 or -1 without
    // raising. A plain -1 is also a valid ndigits, so the next line takes -1 as a failure only
    // when an exception is pending.
    long long digits = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (digits == -1 && PyErr_Occurred()) throw py::error_already_set();
    // The overflow flag has to be looked at before digits, which is -1 in that case. 10**30 gives
    // overflow 1 and so INT_MAX; without that test it would be rounded as ndigits -1. -(2**40)
    // fits a long long, is below INT_MIN and becomes INT_MIN.
    int clamped = overflow > 0 || digits > INT_MAX ? INT_MAX
                  : overflow < 0 || digits < INT_MIN ? INT_MIN : static_cast<int>(digits);
    return py::float_(sup::round_to(sup::to_double(x), clamped));
}
py::object round2(py::handle x) { return py::float_(sup::round2(sup::to_double(x))); }

// Takes any iterable, adding the items in iteration order. This and the next two functions differ
// only in their accumulator, so a test can feed one list to all three and compare the floats. An
// item that fails to convert or an iterator that raises ends the call without a partial sum.
py::object neumaier_sum(py::handle values) {
    sup::Sum s;
    for (py::handle v : values) s.add(sup::to_double(v));
    return py::float_(s.value());
}

py::object exact_sum(py::handle values) {
    sup::ExactSum s;
    // Each item is narrowed to a double before it is added, so whatever the accumulator does
    // starts from the rounded double and not from a Decimal or a large int.
    for (py::handle v : values) s.add(sup::to_double(v));
    return py::float_(s.value());
}

py::object cent_sum(py::handle values) {
    // The accumulator is given doubles in the unit of the input; nothing is scaled here before the
    // add or after value().
    money::CentSum s;
    for (py::handle v : values) s.add(sup::to_double(v));
    return py::float_(s.value());
}

// The object is handed over unconverted: a to_double first would let the conversion decide the
// answer instead of the rule under test.
py::object reads_as_finite(py::handle v) { return py::bool_(money::reads_as_finite(v)); }
// Both arguments arrive as plain handles, and only their position decides which is wrapped as the
// select and which as the model. Keep this order in step with the signature text at the
// registration.
py::object kept_collections(py::handle select, py::handle payment_model) {
    return money::kept_collections(money::Select(select), money::PaymentModel(payment_model));
}
py::object is_kept_collection(py::handle payment) { return py::bool_(money::is_kept_collection(payment)); }
// The same rule as is_kept_collection, reached through the overload that takes the single values,
// so that both forms can be compared on one payment. The wrapper types choose the overload and
// name the role of each handle.
py::object is_kept_collection_values(py::handle amount, py::handle is_reversal, py::handle is_reversed) {
    return py::bool_(money::is_kept_collection(money::Amount(amount), money::IsReversal(is_reversal),
                                               money::IsReversed(is_reversed)));
}
py::object is_collection_values(py::handle amount, py::handle is_reversal) {
    return py::bool_(money::is_collection(money::Amount(amount), money::IsReversal(is_reversal)));
}
// Takes no amount: the two flags alone decide this rule.
py::object is_settled_reversal_values(py::handle is_reversal, py::handle is_reversed) {
    return py::bool_(money::is_settled_reversal(money::IsReversal(is_reversal), money::IsReversed(is_reversed)));
}
// The payment rules' SQL texts over a row alias, by rule name.
py::object payment_rule_sql(py::handle rule, py::handle alias) {
    // Both texts are converted before the rule is looked at, so an alias that cannot be converted
    // fails first, even beside an unknown rule. The match is exact and case-sensitive:
    // "Collection" ends in the ValueError.
    std::string a = sup::utf8(alias), r = sup::utf8(rule);
    if (r == "collection") return sup::text(money::collection_sql(a));
    if (r == "kept_collection") return sup::text(money::kept_collection_sql(a));
    if (r == "settled_reversal") return sup::text(money::settled_reversal_sql(a));
    throw py::value_error("unknown_rule");
}

// From here on a helper that yields a C++ value is boxed, bool by py::bool_, double by py::float_
// and long long by py::int_, while one that already yields a Python object is returned as it is.
py::object truthy(py::handle v) { return py::bool_(sup::truthy(v)); }
py::object to_int(py::handle v) { return sup::to_int(v); }
py::object to_double(py::handle v) { return py::float_(sup::to_double(v)); }
py::object to_str(py::handle v) { return sup::to_str(v); }
py::object str_or_empty(py::handle v) { return sup::str_or_empty(v); }
py::object int_or_zero(py::handle v) { return sup::int_or_zero(v); }
// Unlike to_int above, the value goes through a C long long and is boxed again, so the result
// shows what C++ callers of the helper work with.
py::object to_ll(py::handle v) { return py::int_(sup::to_ll(v)); }
py::object strip(py::handle v) { return sup::strip(v); }
py::object lstrip(py::handle v) { return sup::lstrip(v); }
py::object rstrip(py::handle v) { return sup::rstrip(v); }
py::object lower(py::handle v) { return sup::lower(v); }
py::object upper(py::handle v) { return sup::upper(v); }
py::object casefold(py::handle v) { return sup::casefold(v); }
py::object startswith(py::handle s, py::handle p) { return py::bool_(sup::startswith(s, p)); }
py::object iso_datetime(py::handle v) { return sup::iso_datetime(v); }
py::object json_dumps(py::handle v) { return sup::json_dumps(v); }
py::object json_dumps_indented(py::handle v) { return sup::json_dumps_indented(v); }
py::object json_canonical(py::handle v) { return sup::json_canonical(v); }
py::object json_loads(py::handle v) { return sup::json_loads(v); }
py::object sha256_hex(py::handle v) { return sup::sha256_hex(v); }
py::object sha256_hex_bytes(py::handle v) {
    // py::bytes checks the type and converts nothing, so str or bytearray raises TypeError. The
    // cast copies by length, which keeps zero bytes inside the data.
    std::string data = py::cast<std::string>(py::bytes(py::reinterpret_borrow<py::object>(v)));
    // The explicit string_view picks the overload over raw bytes; passing the handle would pick
    // the one that sha256_hex above checks.
    return py::str(sup::sha256_hex(std::string_view(data)));
}
// Only the key is turned into UTF-8 here; the data goes on as the Python object.
py::object hmac_sha256_hex(py::handle key, py::handle v) { return sup::hmac_sha256_hex(sup::utf8(key), v); }
py::object digest_equals(py::handle a, py::handle b) {
    // Both sides must be bytes objects, as in sha256_hex_bytes. They are copied into strings
    // first, so the comparison runs on C++ data of known length.
    std::string left = py::cast<std::string>(py::bytes(py::reinterpret_borrow<py::object>(a)));
    std::string right = py::cast<std::string>(py::bytes(py::reinterpret_borrow<py::object>(b)));
    return py::bool_(sup::digest_equals(left, right));
}
py::object dialect_name(py::handle session) { return py::str(sup::dialect_name(session)); }
py::object is_postgresql(py::handle session) { return py::bool_(sup::is_postgresql(session)); }
py::object advisory_xact_lock(py::handle session, py::handle key) {
    // The single-key form reduces its key to a long long here, whereas the two-key form below
    // hands both of its objects on unconverted.
    sup::advisory_xact_lock(session, sup::to_ll(key));
    return py::none();
}
py::object advisory_xact_lock2(py::handle session, py::handle ns, py::handle id) {
    sup::advisory_xact_lock2(session, ns, id);
    return py::none();
}
py::object is_function(py::handle v) { return py::bool_(sup::is_function(v)); }

// Call-overhead probes: the same no-op through the binder and through pybind11.
py::object noop2(py::handle, py::handle) { return py::none(); }

// Functions that return their bound arguments, one per declared parameter.
template <std::size_t>
using H = py::handle;

template <std::size_t... I>
py::object echo(H<I>... args) {
    return py::make_tuple(args...);
}

using Maker = py::object (*)(py::handle, std::string_view, const char *, py::handle);

// Every instantiation has the same parameter list and so fits the one type Maker, although the
// echo it binds differs in arity. That is what lets functions of different arity share one table.
template <std::size_t... I>
py::object make_with(py::handle mod, std::string_view sig, const char *doc, py::handle owner) {
    return sup::function(mod, sig, &echo<I...>, doc, owner);
}

// Builds the table at compile time. For each N the lambda is called with the indices 0 to N-1 and
// returns the matching make_with, so entry 3 is make_with<0, 1, 2> and the position in the array
// equals the arity.
template <std::size_t... N>
constexpr std::array<Maker, sizeof...(N)> makers(std::index_sequence<N...>) {
    return {[]<std::size_t... I>(std::index_sequence<I...>) -> Maker {
        return &make_with<I...>;
    }(std::make_index_sequence<N>{})...};
}

// The sequence holds 0 to 24, so arities up to 24 are covered. Raising the limit means changing
// this number only, since make_echo checks against the table's size.
constexpr auto kMakers = makers(std::make_index_sequence<25>{});

// Turns an arity known only at run time into a function compiled for it, by indexing kMakers.
py::object make_echo(py::handle module, py::handle signature, py::handle arity, py::handle doc, py::handle owner) {
    long long n = sup::to_ll(arity);
    // The check is made on the long long, before the cast to size_t would turn a negative number
    // into a huge index. 24 is the last valid arity; 25 raises ValueError.
    if (n < 0 || n >= static_cast<long long>(kMakers.size())) throw py::value_error("arity out of range");
    std::string sig = sup::utf8(signature);
    // Declared outside the if because the call below takes a pointer into it, which has to stay
    // valid until that call returns.
    std::string doc_text;
    if (!doc.is_none()) doc_text = sup::utf8(doc);
    // None is translated on the way: no doc becomes a null pointer rather than an empty text, and
    // no owner becomes a null handle rather than the object None.
    return kMakers[static_cast<size_t>(n)](module, sig, doc.is_none() ? nullptr : doc_text.c_str(),
                                          owner.is_none() ? py::handle() : owner);
}

// The temporary string lives until the end of the full expression, so the pointer from c_str()
// holds for the whole call.
py::object global_name(py::handle ns, py::handle name) { return sup::global(ns, sup::utf8(name).c_str()); }
py::object bind_names(py::handle target, py::handle module, py::handle names) {
    // The borrow adds a reference but checks no type; target is expected to be a module object.
    py::module_ m = py::reinterpret_borrow<py::module_>(target);
    sup::bind_names(m, sup::utf8(module).c_str(), sup::utf8(names));
    return py::none();
}
// The op code as given, range-checked before it is narrowed to an int.
int op_code(py::handle op) {
    long long code = sup::to_ll(op);
    // Py_LT to Py_GE are the numbers 0 to 5. Narrowing first would let 2**32 through, as it would
    // become 0 and pass as Py_LT.
    if (code < Py_LT || code > Py_GE) sup::raise_value_error("comparison operator must be 0..5");
    return static_cast<int>(code);
}
// Returns whatever object the comparison yields, which need not be a bool; compare_bool below
// reduces it to one. Both reject a bad operator code before comparing.
py::object compare(py::handle a, py::handle b, py::handle op) { return sup::compare(a, b, op_code(op)); }
py::object compare_bool(py::handle a, py::handle b, py::handle op) {
    return py::bool_(sup::compare_bool(a, b, op_code(op)));
}

py::object float_or_zero(py::handle v) { return py::float_(sup::float_or_zero(v)); }
py::object float_none_as_zero(py::handle v) { return py::float_(sup::float_none_as_zero(v)); }
py::object str_none_as_empty(py::handle v) { return sup::str_none_as_empty(v); }
py::object is_mapping(py::handle v) { return py::bool_(sup::is_mapping(v)); }
py::object int_or_none(py::handle v) { return sup::int_or_none(v); }
py::object contains(py::handle container, py::handle item) { return py::bool_(sup::contains(container, item)); }
py::object stripped_str_or_empty(py::handle v) { return sup::stripped_str_or_empty(v); }
py::object mapping_get_key(py::handle mapping, py::handle key) { return sup::mapping_get(mapping, key); }

// One fixed name shared by getattr_or_probe, call_probe and probe_name. It exercises the helpers
// that take a sup::Name, while the functions with "named" in their name take the attribute name
// from the caller.
sup::Name n_probe{"probe"};
py::object getattr_or_probe(py::handle obj, py::handle dflt) { return sup::getattr_or(obj, n_probe, dflt); }
py::object getattr_or_named(py::handle obj, py::handle name, py::handle dflt) {
    return sup::getattr_or(obj, name, dflt);
}
py::object getattr_named(py::handle obj, py::handle name) { return sup::getattr(obj, sup::utf8(name).c_str()); }
py::object call_probe(py::handle obj) { return sup::call_method(obj, n_probe); }
// n_probe keeps its own reference; the borrow adds a second one for the caller.
py::object probe_name() { return py::reinterpret_borrow<py::object>(n_probe.get()); }

sup::Globals G;
py::object module_global(py::handle name) { return G(sup::utf8(name).c_str()); }

// Maps the rule's text to the enum by exact match, so that Python tests can name the rule.
sup::NullValue null_rule(py::handle rule) {
    if (sup::str_eq(rule, "as_str")) return sup::NullValue::as_str;
    if (sup::str_eq(rule, "as_empty")) return sup::NullValue::as_empty;
    if (sup::str_eq(rule, "as_default")) return sup::NullValue::as_default;
    // No return follows, so this function relies on raise_value_error not coming back.
    sup::raise_value_error("unknown NULL-value rule");
}
py::object setting_text(py::handle session, py::handle model, py::handle key, py::handle dflt, py::handle rule) {
    // The rule is translated while the arguments are evaluated, so an unknown rule raises
    // ValueError before the setting is read.
    return sup::setting_text(session, model, key, dflt, null_rule(rule));
}
py::object setting_bool(py::handle session, py::handle model, py::handle key, py::handle dflt, py::handle rule) {
    // The default is reduced to a C++ bool before the call, so the caller's object is never
    // returned itself: a default of "x" can come back only as True.
    return py::bool_(sup::setting_bool(session, model, key, sup::truthy(dflt), null_rule(rule)));
}
py::object is_truth_word(py::handle text) { return py::bool_(sup::is_truth_word(text)); }
// Same check with "y" as an additional accepted word, to cover the optional word list.
py::object is_truth_word_or_y(py::handle text) { return py::bool_(sup::is_truth_word(text, {"y"})); }
// Always passes exactly two conditions, as a braced list.
py::object where(py::handle stmt, py::handle a, py::handle b) { return sup::where(stmt, {a, b}); }
py::object first_where(py::handle session, py::handle select, py::handle model, py::handle column, py::handle value) {
    return sup::first_where(session, select, model, sup::utf8(column).c_str(), value);
}

py::object run_child(py::handle argv, py::handle env_updates, py::handle timeout, py::handle cwd, py::handle check) {
    // check is taken by truthiness, so 0 and None count as False. timeout has to be something
    // to_double can read.
    return sup::childprocess::run_completed(argv, env_updates, sup::to_double(timeout), cwd, sup::truthy(check));
}

}  // namespace

namespace {

// The groups `exec_listed` runs a body with: an outer body's, whose fields
// are its State's and an engine's, and the group of a body nested in it.
constinit sup::ImportGroup probe_outer, probe_inner;
// Each field names its group and its module, so the group and not the struct decides which body a
// field is imported for.
struct ProbeOuterState {
    sup::Imported colorsys{probe_outer, "colorsys"};
    sup::Imported xml{probe_outer, "xml"};
};
// A second struct on the same group: a body run as "outer" has colorsys, xml and fractions
// imported first, although they are declared in two places.
struct ProbeEngineState {
    sup::Imported fractions{probe_outer, "fractions"};
};
// Belongs to the other group, so running "outer" does not ask for wave.
struct ProbeInnerState {
    sup::Imported wave{probe_inner, "wave"};
};
// These constructors are handed references to the groups. The groups are constinit and therefore
// initialised before any constructor at namespace scope runs.
ProbeOuterState probe_outer_st;
ProbeEngineState probe_engine_st;
ProbeInnerState probe_inner_st;

// Runs `body()` as the body of `module` with the group named by `which`
// ("outer" or "inner"); each field of the group is imported first.
py::object exec_listed(py::handle module, py::handle which, py::handle body) {
    std::string name = sup::utf8(which);
    // Needed because the choice below treats every text other than "outer" as "inner"; a misspelt
    // name would silently run with the wrong group.
    if (name != "outer" && name != "inner") throw py::value_error("which: 'outer' or 'inner'");
    // Holds a reference to the callable for as long as load_with runs, since the callback only
    // gets a raw pointer to this local.
    py::object fn = py::reinterpret_borrow<py::object>(body);
    // The lambda captures nothing and so can be passed as a plain function pointer; the body
    // reaches it through the void pointer. The body's return value is dropped.
    sup::detail::load_with(module.ptr(), name == "outer" ? probe_outer : probe_inner,
                           [](PyObject *, void *f) { (*static_cast<py::object *>(f))(); }, &fn);
    return py::none();
}

// try: return body()
// except BaseException as e: roll_back_for(session, e); raise
py::object rolled_back_for_error(py::handle session, py::handle body) {
    try {
        // When the body returns normally, the session is not touched here; only a Python exception
        // leads to the rollback.
        return body();
    } catch (py::error_already_set &e) {
        sup::roll_back_for(session, e);
        // The bare throw passes on the same exception object, so Python sees the body's own error
        // and traceback after the rollback.
        throw;
    }
}

// try: return body()
// except BaseException as e: RollBack(session, savepoint, e); raise
// (RollBack: sup::roll_back_savepoint_for or sup::roll_back_savepoint_or_session_for)
template <void (*RollBack)(py::handle, py::handle, const py::error_already_set &)>
py::object savepoint_rolled_back(py::handle session, py::handle savepoint, py::handle body) {
    // RollBack is a template argument, not a run-time one, so each variant is a separate function
    // with its own address, which is what the registration needs.
    try {
        return body();
    } catch (py::error_already_set &e) {
        RollBack(session, savepoint, e);
        throw;
    }
}

// sup::import(name), as a module body or function calls it.
py::object import_module(py::handle name) { return sup::import(sup::utf8(name).c_str()); }

}  // namespace

SUP_MODULE(_supportcheck, "Internal checks of the support library.") {
    // Runs ahead of the registrations, so module_global cannot be called before the binding is
    // made.
    G.bind(m);
    // Registered directly, without a wrapper, because its own type already fits the binder.
    sup::def(m, "deep_copy(value)", &sup::deep_copy);
    sup::def(m, "exec_listed(module, which, body)", &exec_listed);
    sup::def(m, "import_module(name)", &import_module);
    sup::def(m, "round_to(x, ndigits)", &round_to);
    sup::def(m, "ids_are_text(value)", [](py::handle v) { return py::bool_(sup::is_text_like(v)); });
    sup::def(m, "round2(x)", &round2);
    sup::def(m, "neumaier_sum(values)", &neumaier_sum);
    sup::def(m, "exact_sum(values)", &exact_sum);
    sup::def(m, "cent_sum(values)", &cent_sum);
    sup::def(m, "reads_as_finite(value)", &reads_as_finite);
    sup::def(m, "kept_collections(select, payment_model)", &kept_collections);
    sup::def(m, "is_kept_collection(payment)", &is_kept_collection);
    sup::def(m, "is_kept_collection_values(amount, is_reversal, is_reversed)", &is_kept_collection_values);
    sup::def(m, "is_collection_values(amount, is_reversal)", &is_collection_values);
    sup::def(m, "is_settled_reversal_values(is_reversal, is_reversed)", &is_settled_reversal_values);
    sup::def(m, "payment_rule_sql(rule, alias)", &payment_rule_sql);
    sup::def(m, "truthy(value)", &truthy);
    sup::def(m, "to_int(value)", &to_int);
    sup::def(m, "to_double(value)", &to_double);
    sup::def(m, "to_str(value)", &to_str);
    sup::def(m, "str_or_empty(value)", &str_or_empty);
    sup::def(m, "int_or_zero(value)", &int_or_zero);
    sup::def(m, "to_ll(value)", &to_ll);
    sup::def(m, "strip(text)", &strip);
    sup::def(m, "lstrip(text)", &lstrip);
    sup::def(m, "rstrip(text)", &rstrip);
    sup::def(m, "lower(text)", &lower);
    sup::def(m, "upper(text)", &upper);
    sup::def(m, "casefold(text)", &casefold);
    sup::def(m, "startswith(text, prefix)", &startswith);
    sup::def(m, "iso_datetime(value)", &iso_datetime);
    sup::def(m, "json_dumps(obj)", &json_dumps);
    sup::def(m, "json_dumps_indented(obj)", &json_dumps_indented);
    sup::def(m, "json_canonical(obj)", &json_canonical);
    sup::def(m, "json_loads(text)", &json_loads);
    sup::def(m, "sha256_hex(data)", &sha256_hex);
    sup::def(m, "sha256_hex_bytes(data)", &sha256_hex_bytes);
    sup::def(m, "hmac_sha256_hex(key, data)", &hmac_sha256_hex);
    sup::def(m, "digest_equals(a, b)", &digest_equals);
    sup::def(m, "dialect_name(session)", &dialect_name);
    sup::def(m, "is_postgresql(session)", &is_postgresql);
    sup::def(m, "advisory_xact_lock(session, key)", &advisory_xact_lock);
    // The Python name of the second parameter is a C++ keyword, hence ns in the function above.
    sup::def(m, "advisory_xact_lock2(session, namespace, entity_id)", &advisory_xact_lock2);
    sup::def(m, "is_function(obj)", &is_function);
    // An omitted doc or owner arrives as the object None, which make_echo turns into its null
    // forms.
    sup::def(m, "make_echo(module, signature, arity, doc=None, owner=None)", &make_echo);
    sup::def(m, "global_name(ns, name)", &global_name);
    sup::def(m, "bind_names(target, module, names)", &bind_names);
    sup::def(m, "compare(a, b, op)", &compare);
    sup::def(m, "compare_bool(a, b, op)", &compare_bool);
    sup::def(m, "float_or_zero(value)", &float_or_zero);
    sup::def(m, "float_none_as_zero(value)", &float_none_as_zero);
    sup::def(m, "str_none_as_empty(value)", &str_none_as_empty);
    sup::def(m, "is_mapping(value)", &is_mapping);
    sup::def(m, "int_or_none(value)", &int_or_none);
    sup::def(m, "contains(container, item)", &contains);
    sup::def(m, "stripped_str_or_empty(value)", &stripped_str_or_empty);
    sup::def(m, "mapping_get_key(mapping, key)", &mapping_get_key);
    sup::def(m, "call_probe(obj)", &call_probe);
    sup::def(m, "getattr_or_probe(obj, default)", &getattr_or_probe);
    sup::def(m, "getattr_or_named(obj, name, default)", &getattr_or_named);
    sup::def(m, "getattr_named(obj, name)", &getattr_named);
    sup::def(m, "probe_name()", &probe_name);
    sup::def(m, "module_global(name)", &module_global);
    sup::def(m, "setting_text(session, model, key, default, rule)", &setting_text);
    sup::def(m, "setting_bool(session, model, key, default, rule)", &setting_bool);
    sup::def(m, "is_truth_word(text)", &is_truth_word);
    sup::def(m, "is_truth_word_or_y(text)", &is_truth_word_or_y);
    sup::def(m, "where(stmt, a, b)", &where);
    sup::def(m, "first_where(session, select, model, column, value)", &first_where);
    sup::def(m, "rolled_back_for_error(session, body)", &rolled_back_for_error);
    // This registration and the next share one body and differ only in the rollback function
    // compiled into it.
    sup::def(m, "savepoint_rolled_back_for_error(session, savepoint, body)",
             &savepoint_rolled_back<&sup::roll_back_savepoint_for>);
    sup::def(m, "savepoint_or_session_rolled_back_for_error(session, savepoint, body)",
             &savepoint_rolled_back<&sup::roll_back_savepoint_or_session_for>);

    sup::def(m, "run_child(argv, env_updates, timeout, cwd=None, check=True)", &run_child);

    sup::def(m, "noop2(a, b)", &noop2);
    // Goes through pybind11's own def with the same two argument names and the same empty body as
    // noop2, so a timing difference between the two comes from the binding layer.
    m.def("noop2_pybind", [](py::handle, py::handle) { return py::none(); }, py::arg("a"), py::arg("b"));
}
