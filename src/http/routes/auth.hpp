#pragma once
// Admin login routes: /api/authority, /api/verify_auth, /api/logout and the
// key-signature challenge.
#include "http/request.hpp"
#include "http/response.hpp"

namespace zevo::http {

Answer route_authority(const Request& req);
Answer route_verify_auth(const Request& req);
Answer route_logout(const Request& req);
Answer route_god_auth_challenge(const Request& req);
Answer route_god_auth_verify(const Request& req);

}  // namespace zevo::http
