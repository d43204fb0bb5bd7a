#pragma once
// Speech and media routes: voices and spoken audio, transcription, music and
// media links, the engines' status, the outside speech service, and the image
// and video generators.
#include "http/request.hpp"
#include "http/response.hpp"

namespace zevo::http {

Answer route_tts_voices(const Request& req);
Answer route_tts_status(const Request& req);
Answer route_tts_voice(const Request& req);
Answer route_tts_elevenlabs(const Request& req);
Answer route_stt_status(const Request& req);
Answer route_speak_text(const Request& req);
Answer route_transcribe(const Request& req);
Answer route_play_youtube_music(const Request& req);
Answer route_open_media_url(const Request& req);
Answer route_generate_image(const Request& req);
Answer route_generate_video(const Request& req);
Answer route_swarm_engine(const Request& req);

}  // namespace zevo::http
