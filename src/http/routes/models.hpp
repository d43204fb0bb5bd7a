#pragma once
// Model and language-model routes: the Ollama chat model, the local base
// model's version, quantizations and upgrade, and the model catalog.
#include "http/request.hpp"
#include "http/response.hpp"

namespace zevo::http {

Answer route_llm_model(const Request& req);  // GET and POST
Answer route_llm_models(const Request& req);
Answer route_model_version(const Request& req);
Answer route_model_upgrade(const Request& req);
Answer route_model_quantizations(const Request& req);
Answer route_models_catalog(const Request& req);
Answer route_models_install(const Request& req);

}  // namespace zevo::http
