#pragma once
// Memory and conversation routes: key-value notes, shared skills, the
// conversation history, the stale-path audit, and the secure store's backup.
#include <string>

#include "http/request.hpp"
#include "http/response.hpp"

namespace zevo::http {

Answer route_memory_get_local(const Request& req);
Answer route_memory_list_local(const Request& req);
Answer route_memory_store_local(const Request& req);
Answer route_memory_delete_local(const Request& req);
Answer route_memory_shared_store(const Request& req);
Answer route_memory_shared_search(const Request& req);
Answer route_memory_shared_list(const Request& req);
Answer route_memory_shared_delete(const Request& req);
Answer route_memory_secure_backup(const Request& req);
Answer route_memory_secure_restore(const Request& req);
Answer route_conversation_save(const Request& req);
Answer route_conversation_history(const Request& req);
Answer route_conversation_sessions(const Request& req);
Answer route_conversation_delete_session(const Request& req);
Answer route_memory_stale_paths(const Request& req);
Answer route_memory_store_correction(const Request& req);
Answer route_generate_local_embeddings(const Request& req);

// The stored text of an integration setting ("smtp_config", "twilio_config")
// with its secret keys withheld and a "configured" flag added; other keys'
// values and non-object values come back unchanged.
std::string mask_integration_value(const std::string& key, const std::string& value);

}  // namespace zevo::http
