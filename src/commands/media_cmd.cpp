/*
 * Connects speech recognition, speech output, music and media links to named commands. Handlers
 * convert arguments, call the media module and wrap its answer; whatever state speaking or
 * playback has lives in that module, not here.
 */
#include "commands/media_cmd.hpp"

#include "media/greeting.hpp"
#include "media/music.hpp"
#include "media/stt.hpp"
#include "media/tts.hpp"

namespace zevo::commands {

namespace {

// Runs on the blocking pool (async row): conversion and Whisper block.
InvokeResult h_transcribe_audio(Ctx& c) {
    // The view borrows the bytes of audio, which stays alive until the call returns. Passing the
    // size explicitly keeps zero bytes inside the recording from cutting it short.
    ARG(audio, c.args.byte_array("audioData"));
    return from_result(media::transcribe_audio(std::string_view(reinterpret_cast<const char*>(audio.data()), audio.size())));
}

InvokeResult h_get_stt_status(Ctx&) { return media::to_json(media::stt_status()); }

InvokeResult h_speak_text(Ctx& c) {
    ARG(text, c.args.str("text"));
    return Value(media::speak_text(text));
}

InvokeResult h_is_speaking(Ctx&) { return Value(media::is_speaking()); }

// The array is created before the loop, so a machine without voices answers [] and not null.
InvokeResult h_list_tts_voices(Ctx&) {
    Value out = Value::array();
    for (const auto& v : media::list_voices()) out.push_back(media::to_json(v));
    return out;
}

InvokeResult h_get_tts_status(Ctx&) { return media::to_json(media::tts_status()); }

// The reply is a constant text, sent once play_formal_greeting has returned.
InvokeResult h_trigger_voice_wakeup(Ctx&) {
    media::play_formal_greeting();
    return Value("Vocal node active.");
}

InvokeResult h_play_youtube_music(Ctx& c) {
    ARG(query, c.args.str("query"));
    return from_status(media::play_youtube_music(query));
}

InvokeResult h_open_media_url(Ctx& c) {
    ARG(url, c.args.str("url"));
    return from_status(media::open_media_url(url));
}

}  // namespace

// Transcription, music and the wakeup greeting are the Async rows; the remaining ones run as Sync.
const std::vector<Row>& media_rows() {
    static const std::vector<Row> rows = {
        {"get_stt_status", Mode::Sync, h_get_stt_status},
        {"get_tts_status", Mode::Sync, h_get_tts_status, kToolLimit},
        {"is_speaking", Mode::Sync, h_is_speaking, kToolLimit},
        {"list_tts_voices", Mode::Sync, h_list_tts_voices, kToolLimit},
        {"open_media_url", Mode::Sync, h_open_media_url, kToolLimit},
        {"play_youtube_music", Mode::Async, h_play_youtube_music},
        {"speak_text", Mode::Sync, h_speak_text, kToolLimit},
        {"transcribe_audio", Mode::Async, h_transcribe_audio},
        {"trigger_voice_wakeup", Mode::Async, h_trigger_voice_wakeup},
    };
    return rows;
}

}  // namespace zevo::commands
