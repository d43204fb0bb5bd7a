/*
 * Checks weather answers from the question to the finished text: finding a city in a sentence,
 * turning forecast JSON into Turkish sections, and the whole fetch against a fake server. The
 * fetch asks the geocoder first and puts the coordinates it gets into the forecast request;
 * without usable ones it falls back on Istanbul and says so. Results hold either text or an error,
 * and a forecast with no known section is an error.
 */
#include <gtest/gtest.h>

#include "web/weather.hpp"
#include "web_test_support.hpp"

namespace zevo::web {
namespace {

using testing::FakeSources;
using testing::fixture;
using zevo::testing::FakeAnswer;

TEST(WeatherQueryCity, Cases) {
    struct Case {
        const char* text;
        std::optional<std::string> city;
    };
    // An empty city means the question is about weather but yields no place, while nullopt means
    // it isn't taken as a weather question. A da ending is cut, so ankarada gives ankara, but an
    // apostrophe before it stays: ANKARA'DA gives ankara'.
    const Case cases[] = {
        {"what is the weather in London today", "London"},
        {"météo à Paris", "Paris"},
        {"clima en Madrid", "Madrid"},
        {"izmir hava durumu nedir", "izmir"},
        {"hava durumu ankarada", "ankara"},
        {"hava nasıl", ""},
        {"bugün çok sıcak", std::nullopt},
        {"weather in a", ""},
        {"hava da güzel", "güzel"},
        {"ankara da hava", "hava"},
        {"Hava durumu ANKARA'DA?", "ankara'"},
        {"İstanbul'da hava kaç derece", "i̇stanbul'"},
        {"weather in «Berlin»!", "Berlin"},
        {"HAVA ANTALYADA", "antalya"},
        {"погода в Москве", "погода"},  // not a stop word: the first plausible word
        {"Wetter in München", "München"},
        {"temperature at rize", "rize"},
    };
    for (const auto& c : cases) EXPECT_EQ(weather_query_city(c.text), c.city) << c.text;
}

TEST(Weather, ForecastSections) {
    auto text = weather_text_from_forecast("ANKARA", fixture("forecast.json"));
    ASSERT_TRUE(text.ok());
    // Tomorrow is the second day of the list. Its high of 11.6 keeps the decimal there but is
    // rounded in the weekly part, where 2025-01-03 reads 4..12.
    EXPECT_EQ(*text,
              "[CANLI HAVA DURUMU] ANKARA için anlık sıcaklık: 7.0°C, Rüzgar hızı: 11.3 km/s. "
              "[YARIN HAVA DURUMU] Yarınki sıcaklık aralığı: en yüksek 11.6°C, en düşük 4.0°C. "
              "[HAFTALIK TAHMİN] 2025-01-02: 1..9 | 2025-01-03: 4..12 | 2025-01-04: -1..8 | 2025-01-05: -2..6 | "
              "2025-01-06: -3..5 | 2025-01-07: -1..4 | 2025-01-08: 0..3 | ");
    // A single day leaves no tomorrow to report, so only the weekly section remains.
    EXPECT_EQ(weather_text_from_forecast(
                  "X", R"({"daily":{"time":["2025-01-03"],"temperature_2m_max":[11.6],"temperature_2m_min":[4]}})")
                  .value(),
              "[HAFTALIK TAHMİN] 2025-01-03: 4..12 | ");
    EXPECT_EQ(weather_text_from_forecast("X", R"({"daily":{"time":[],"temperature_2m_max":[]}})").error(),
              WEATHER_UNREADABLE);
    EXPECT_EQ(weather_text_from_forecast("X", R"({"hourly":{}})").error(), WEATHER_UNREADABLE);
    // Once the current_weather object is there, missing numbers read as 0.0 instead of failing.
    EXPECT_EQ(weather_text_from_forecast("X", R"({"current_weather":{}})").value(),
              "[CANLI HAVA DURUMU] X için anlık sıcaklık: 0.0°C, Rüzgar hızı: 0.0 km/s. ");
    EXPECT_FALSE(weather_text_from_forecast("X", "<html>").ok());
}

TEST(Weather, GeocodedCityAndItsCoordinates) {
    FakeSources fake;
    fake.server.on("GET", "/v1/search", FakeAnswer::json(fixture("geocoding_ankara.json")));
    fake.server.on("GET", "/v1/forecast", FakeAnswer::json(fixture("forecast.json")));
    auto text = fetch_live_weather("ankara");
    ASSERT_TRUE(text.ok()) << text.error();
    // With position 0, rfind can match only at the start, so this compares the prefix.
    EXPECT_EQ(text->rfind("[CANLI HAVA DURUMU] ANKARA için anlık sıcaklık: 7.0°C", 0), 0u);
    auto requests = fake.server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].query, "name=ankara&count=1&language=tr&format=json");
    EXPECT_EQ(requests[1].query,
              "latitude=39.91987&longitude=32.85427&current_weather=true"
              "&daily=temperature_2m_max,temperature_2m_min&timezone=auto");
}

TEST(Weather, UnknownCityIsNamedAsNotFound) {
    FakeSources fake;
    fake.server.on("GET", "/v1/forecast", FakeAnswer::json(fixture("forecast.json")));
    // None of these gives two numeric coordinates. The second holds them as text, which must not
    // reach the forecast request: 1&timezone=x would bring in a parameter of its own, hence the
    // timezone check below.
    for (const char* geocoder_answer : {
             R"({"generationtime_ms":0.2})",
             R"({"results":[{"name":"Evil","latitude":"1&timezone=x","longitude":"2"}]})",
             R"({"results":[{"name":"Half","latitude":1.5}]})",
             "not json",
         }) {
        fake.server.on("GET", "/v1/search", FakeAnswer::json(geocoder_answer));
        // Drops the requests of the round before, so that index 1 below is this round's forecast.
        fake.server.clear_requests();
        auto text = fetch_live_weather("Atlantis");
        ASSERT_TRUE(text.ok()) << geocoder_answer;
        EXPECT_EQ(text->rfind("[ŞEHİR BULUNAMADI] ATLANTIS için konum bulunamadı; varsayılan konum (ISTANBUL) "
                              "gösteriliyor. [CANLI HAVA DURUMU] ISTANBUL için",
                              0),
                  0u)
            << *text;
        EXPECT_EQ(fake.server.requests().at(1).query_param("latitude"), "41.0082") << geocoder_answer;
        EXPECT_EQ(fake.server.requests().at(1).query_param("timezone"), "auto") << geocoder_answer;
    }
}

TEST(Weather, ForecastFailureIsAnError) {
    FakeSources fake;
    fake.server.on("GET", "/v1/search", FakeAnswer::json(fixture("geocoding_ankara.json")));
    fake.server.on("GET", "/v1/forecast", FakeAnswer::text("<html>busy</html>", 503, "text/html"));
    EXPECT_FALSE(fetch_live_weather("ankara").ok());
    // Well-formed JSON without any weather in it must fail too, here with the specific error.
    fake.server.on("GET", "/v1/forecast", FakeAnswer::json(R"({"elevation":10})"));
    EXPECT_EQ(fetch_live_weather("ankara").error(), WEATHER_UNREADABLE);
}

TEST(Weather, RememberedCity) {
    set_last_weather_city("Bursa");
    EXPECT_EQ(last_weather_city(), "Bursa");
    // Storing an empty name clears the city, which also leaves none behind for later tests.
    set_last_weather_city("");
    EXPECT_EQ(last_weather_city(), "");
}

}  // namespace
}  // namespace zevo::web
