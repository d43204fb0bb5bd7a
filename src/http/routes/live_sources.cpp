/*
 * Answers weather lookups from the query string, and the health record of the outside sources, by
 * passing both on to the web layer.
 */
#include "http/routes/live_sources.hpp"

#include "http/routes/route_support.hpp"
#include "web/ext_health.hpp"
#include "web/weather.hpp"

namespace zevo::http {

using namespace routes;

// Splits the query at each '&' and the first '=' of a piece. Pieces without '=' and unknown keys
// are skipped, and a repeated key keeps its last value. Only city is decoded; lat and lon go on as
// sent.
Answer route_weather(const Request& req) {
    std::string latitude, longitude, city;
    std::string_view rest = req.query;
    for (;;) {
        const auto amp = rest.find('&');
        const std::string_view piece = rest.substr(0, amp);
        if (const auto eq = piece.find('='); eq != std::string_view::npos) {
            const std::string_view key = piece.substr(0, eq), value = piece.substr(eq + 1);
            if (key == "lat") latitude = value;
            else if (key == "lon") longitude = value;
            else if (key == "city") city = web::decode_city_param(value);
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    auto forecast = web::weather_forecast_for(std::move(latitude), std::move(longitude), std::move(city));
    if (!forecast) return error_answer("502 Bad Gateway", forecast.error());
    return ok(*forecast);
}

Answer route_external_source_health(const Request&) { return ok(web::health_json()); }

}  // namespace zevo::http
