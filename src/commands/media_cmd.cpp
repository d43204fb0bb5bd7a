#include "commands/media_cmd.hpp"

namespace zevo::commands {

const std::vector<Row>& media_rows() {
    static const std::vector<Row> rows = {
        {"get_stt_status", Mode::Sync, UNBUILT},
        {"get_tts_status", Mode::Sync, UNBUILT, kToolLimit},
        {"is_speaking", Mode::Sync, UNBUILT, kToolLimit},
        {"list_tts_voices", Mode::Sync, UNBUILT, kToolLimit},
        {"open_media_url", Mode::Sync, UNBUILT, kToolLimit},
        {"play_youtube_music", Mode::Async, UNBUILT},
        {"speak_text", Mode::Sync, UNBUILT, kToolLimit},
        {"transcribe_audio", Mode::Async, UNBUILT},
        {"trigger_voice_wakeup", Mode::Async, UNBUILT},
    };
    return rows;
}

}  // namespace zevo::commands
