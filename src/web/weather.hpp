#pragma once
// Weather questions: which city a message asks about, the remembered city,
// and the live weather text from the geocoding and forecast services.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace zevo::web {

// Absent when the text is no weather question; present and empty when it is
// one without a city; the city otherwise.
std::optional<std::string> weather_query_city(std::string_view text);

// The process-wide remembered city (starts from ZEVO_DEFAULT_CITY on first use).
// Each call holds its lock for one read or one write.
std::string last_weather_city();
void set_last_weather_city(std::string city);

// A short Turkish weather text for the city: current, tomorrow, this week.
// When the geocoder does not find the city, the text says so and describes
// the default location under its own name. Blocking.
Result<std::string> fetch_live_weather(std::string_view city);

// The sections of the text from a forecast document (after the fetch).
Result<std::string> weather_text_from_forecast(std::string_view label, std::string_view forecast_body);

// The city parameter of the HTTP weather route: "+" and "%20" become blanks,
// "%C3%BC" "ü" and "%C4%B1" "ı"; every other escape stays as sent.
std::string decode_city_param(std::string_view text);

// The forecast object of the HTTP weather route: when a city is given and the
// coordinates are not both given, the geocoder's first match replaces them
// (and names the city); still missing coordinates mean İstanbul. The
// forecast's JSON comes back as sent with "resolved_city" added (a body that
// is no JSON gives an empty object). Errors: "weather fetch failed",
// "weather parse failed". Blocking.
Result<nlohmann::json> weather_forecast_for(std::string latitude, std::string longitude, std::string city);

inline constexpr const char* WEATHER_UNREADABLE = "Mevcut canlı hava durumu matris verisi çözümlenemedi.";

}  // namespace zevo::web
