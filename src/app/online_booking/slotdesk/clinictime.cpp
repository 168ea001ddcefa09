// Clinic time: the UTC start of the clinic-local day, and minutes and hours
// as timedeltas.
#include "internal.hpp"

namespace slotdesk {

py::object local_day_start_utc(py::handle now_local) {
    py::object datetime = G("datetime");
    py::object midnight = datetime.attr("combine")(now_local.attr("date")(), datetime.attr("min").attr("time")());
    py::object zoned = midnight.attr("replace")("tzinfo"_a = G("_app_tz")());
    return zoned.attr("astimezone")(G("timezone").attr("utc")).attr("replace")("tzinfo"_a = py::none());
}

py::object minutes(py::handle count) { return G("timedelta")("minutes"_a = sup::to_int(count)); }

py::object hours(long long count) { return G("timedelta")("hours"_a = count); }

void register_clinic_time(py::module_ &m) {
    sup::def(m, "_local_day_start_utc(now_local)", &local_day_start_utc);
}

}  // namespace slotdesk
