/*
 * Matches requests against a route table and runs the checks that come before a handler. add
 * validates each template, refuses duplicates, and stores the entry in routes_ and its pre-split
 * template in segments_ at the same index, so match compares segments without splitting templates
 * again. match walks the entries in registration order and returns the first whose shape, literal
 * segments and method fit; when only the method misses, it collects the path's methods for a 405.
 * admit runs the key check, the upload length check, parameter and body validation, and then the
 * login guard; admit_safely, handle, run_handler and admit_upgrade turn any exception into one
 * answer through failure_answer.
 */
#include "corvid/app/http/router.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string_view>

#include "corvid/app/http/url.hpp"
#include "corvid/app/security.hpp"
#include "corvid/utils/log.hpp"

namespace corvid::app::http {

namespace {

// Empty segments are kept, so "/a//b" gives {"a", "", "b"}, and "/a/" (two parts) never matches a
// template "/a" (one part).
std::vector<std::string> split_path(std::string_view path) {
  // "/a/b" -> {"a", "b"}, "/" -> {""}, "/a/" -> {"a", ""}
  std::vector<std::string> out;
  // Skips the first character unchecked; template_names and match check for a leading "/" before
  // calling, and substr(1) on an empty view would throw std::out_of_range.
  std::string_view rest = path.substr(1);
  while (true) {
    const auto slash = rest.find('/');
    out.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return out;
}

// A segment is a parameter only when it is wholly braced; "{}" qualifies with an empty name.
bool is_param_segment(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// Only the media type before any ";" counts, lowercased and trimmed on the right:
// "Application/JSON; charset=utf-8" and "application/problem+json" pass, "text/json" does not.
bool is_json_content_type(std::string_view value) {
  const auto semicolon = value.find(';');
  std::string type(value.substr(0, semicolon));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  for (auto& c : type) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (type == "application/json") return true;
  return type.starts_with("application/") && type.ends_with("+json");
}

}  // namespace

// Uses the largest unit that divides the limit evenly: 8 << 20 gives "8 MiB", 2048 gives "2 KiB",
// 1536 gives "1536 bytes" and 1 gives "1 byte".
std::string body_limit_detail(std::uint64_t limit) {
  constexpr std::uint64_t kKiB = 1024;
  constexpr std::uint64_t kMiB = kKiB * kKiB;
  std::string size;
  if (limit >= kMiB && limit % kMiB == 0)
    size = std::to_string(limit / kMiB) + " MiB";
  else if (limit >= kKiB && limit % kKiB == 0)
    size = std::to_string(limit / kKiB) + " KiB";
  else
    size = std::to_string(limit) + (limit == 1 ? " byte" : " bytes");
  return "Request body exceeds the limit of " + size;
}

Response body_too_large(std::uint64_t limit) {
  Response out = detail_response(bhttp::status::payload_too_large, body_limit_detail(limit));
  // The body is left unread, so the connection cannot carry a further request.
  out.close = true;
  return out;
}

std::vector<std::string> template_names(std::string_view path_template) {
  if (path_template.empty() || path_template.front() != '/') {
    throw std::invalid_argument("route path must start with \"/\": " + std::string(path_template));
  }
  std::vector<std::string> names;
  // Only segments holding a brace are checked; each must be exactly one "{name}", so "{a}b",
  // "x{a}" and "{a}{b}" throw, and names come back in template order.
  for (const auto& segment : split_path(path_template)) {
    const bool opens = segment.find('{') != std::string::npos;
    const bool closes = segment.find('}') != std::string::npos;
    if (!opens && !closes) continue;
    // find('{', 1) catches a second opening brace, and the find('}') test catches a closing brace
    // before the last character.
    if (!is_param_segment(segment) || segment.find('{', 1) != std::string::npos ||
        segment.find('}') != segment.size() - 1) {
      throw std::invalid_argument("malformed path parameter in " + std::string(path_template));
    }
    names.push_back(segment.substr(1, segment.size() - 2));
  }
  return names;
}

Router::Router(const AuthManager& auth) : auth_(auth) {}

void Router::add(Route route) {
  // Called only for its exception; the names are not needed here.
  template_names(route.path);  // validates
  if (route.kind == RouteKind::http && !route.handler) {
    throw std::invalid_argument("route without a handler: " + route.path);
  }
  if (route.kind == RouteKind::websocket && !route.ws_run) {
    throw std::invalid_argument("websocket route without a handler: " + route.path);
  }
  // WebSocket entries collide on the path alone because match ignores their method; HTTP entries
  // collide on method plus path. Only identical template text collides: "/a/{x}" and "/a/{y}" are
  // both accepted, and match then returns the one added first.
  for (const auto& existing : routes_) {
    if (existing.kind == route.kind && existing.path == route.path &&
        (route.kind == RouteKind::websocket || existing.method == route.method)) {
      throw std::invalid_argument("route registered twice: " + route.path);
    }
  }
  // segments_ must stay index-aligned with routes_, since match reads segments_[i] for routes_[i].
  segments_.push_back(split_path(route.path));
  routes_.push_back(std::move(route));
}

void Router::mount(Mount mount) {
  // Rejects "/" and "/static/" so that match_mount can require a "/" right after the prefix.
  if (mount.prefix.empty() || mount.prefix.front() != '/' || mount.prefix.back() == '/') {
    throw std::invalid_argument("mount prefix must start and not end with \"/\": " + mount.prefix);
  }
  mounts_.push_back(std::move(mount));
}

void Router::set_login_guard(LoginGuard guard) { guard_ = std::move(guard); }

// Example: with GET /a/{id} and POST /a/{id} registered, PUT /a/7 finds both shapes but neither
// method, and gives method_not_allowed with allow "GET, HEAD, POST".
RouteMatch Router::match(bhttp::verb method, std::string_view path, RouteKind kind) const {
  RouteMatch out;
  if (path.empty() || path.front() != '/') return out;
  const auto parts = split_path(path);
  std::vector<std::string> allowed;
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    const Route& route = routes_[i];
    if (route.kind != kind) continue;
    const auto& pattern = segments_[i];
    // A different segment count is a different shape, so the entry is skipped before any segment
    // is compared.
    if (pattern.size() != parts.size()) continue;
    std::vector<std::pair<std::string, std::string>> params;
    bool same = true;
    for (std::size_t k = 0; k < parts.size() && same; ++k) {
      if (is_param_segment(pattern[k])) {
        // A parameter stands for one non-empty segment.
        if (parts[k].empty())
          same = false;
        else
          params.emplace_back(pattern[k].substr(1, pattern[k].size() - 2), parts[k]);
      } else {
        same = pattern[k] == parts[k];
      }
    }
    if (!same) continue;
    // WebSocket entries match on the path alone; a HEAD request is taken by a GET entry.
    const bool method_ok = kind == RouteKind::websocket || route.method == method ||
                           (method == bhttp::verb::head && route.method == bhttp::verb::get);
    if (method_ok) {
      out.kind = RouteMatch::Kind::found;
      out.route = &route;
      out.path_params = std::move(params);
      return out;
    }
    // Different templates can fit the same path with the same method, so names are added without
    // duplicates, in first-seen order.
    auto allow = [&allowed](std::string_view name) {
      if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
        allowed.emplace_back(name);
      }
    };
    allow(bhttp::to_string(route.method));
    // HEAD is answered wherever GET is, so it is one of the path's methods too.
    if (route.method == bhttp::verb::get) allow(bhttp::to_string(bhttp::verb::head));
  }
  if (!allowed.empty()) {
    out.kind = RouteMatch::Kind::method_not_allowed;
    for (const auto& a : allowed) {
      if (!out.allow.empty()) out.allow += ", ";
      out.allow += a;
    }
  }
  return out;
}

std::optional<std::pair<const Mount*, std::string>> Router::match_mount(
    std::string_view path) const {
  // Mounts are tried in the order they were added, and the first that covers the path wins.
  // "/static" gives "", "/static/a/b" gives "a/b", "/static/" gives "", and "/staticx" matches
  // nothing.
  for (const auto& m : mounts_) {
    if (path == m.prefix) return std::make_pair(&m, std::string());
    if (path.size() > m.prefix.size() && path.starts_with(m.prefix) &&
        path[m.prefix.size()] == '/') {
      return std::make_pair(&m, std::string(path.substr(m.prefix.size() + 1)));
    }
  }
  return std::nullopt;
}

std::optional<Response> Router::check_key(const Route& route, Request& request) const {
  // A user already set means the server checked the key from the header earlier, so the key is not
  // checked again.
  if (!route.auth || request.user) return std::nullopt;
  auto result = auth_.check_bearer(request.header_value("Authorization"));
  if (auto* refusal = std::get_if<AuthRefusal>(&result)) {
    Headers headers;
    // The refusal decides whether the caller is told to use a bearer key.
    if (refusal->www_authenticate) headers.emplace_back("WWW-Authenticate", "Bearer");
    return detail_response(static_cast<bhttp::status>(refusal->status), refusal->detail,
                           std::move(headers));
  }
  // check_bearer gives either a refusal or the user; the refusal case has already returned.
  request.user = std::get<AuthenticatedUser>(std::move(result));
  return std::nullopt;
}

std::optional<Response> Router::admit(const Route& route, Request& request) const {
  if (auto refusal = check_key(route, request)) return refusal;

  // Only a declared Content-Length can be checked here, since no body has been read; a body
  // without one is limited while it is read.
  if (route.upload && request.body_reader != nullptr) {
    const auto length = request.body_reader->content_length();
    const std::uint64_t limit = request.body_reader->limit();
    if (length && *length > limit) return body_too_large(limit);
  }

  ValidationErrors errors;
  // Without declared params, request.params keeps its empty object.
  if (!route.params.empty()) {
    const TextLookup query = [&](std::string_view name) { return request.query.get(name); };
    const TextLookup path = [&](std::string_view name) { return request.path_param(name); };
    Validated params = validate_params(route.params, query, path);
    errors = std::move(params.errors);
    request.params = std::move(params.value);
  }
  // Upload bodies are streamed and never validated as a record.
  if (route.body != nullptr && !route.upload) {
    const auto type = request.header_value("Content-Type");
    // A missing Content-Type or an empty body still goes through validate_body; only a non-empty
    // body under a non-JSON type gets this single error. Parameter and body errors are gathered
    // together, so one 422 lists them all.
    if (type && !is_json_content_type(*type) && !request.body.empty()) {
      // A body that is not sent as JSON is not read as a record.
      ValidationError error;
      error.type = "model_attributes_type";
      error.loc = Json::array({"body"});
      error.msg = "Input should be a valid dictionary or object to extract fields from";
      error.input = to_valid_utf8(request.body);
      errors.push_back(std::move(error));
    } else {
      Validated body = validate_body(*route.body, request.body);
      for (auto& e : body.errors) errors.push_back(std::move(e));
      request.json = std::move(body.value);
    }
  }
  if (!errors.empty()) {
    return json_response(validation_error_body(errors), bhttp::status::unprocessable_entity);
  }

  // Runs only once validation has passed; with no guard set, a guarded route always refuses.
  if (route.login_guard && !(guard_ && guard_())) {
    return detail_response(bhttp::status::bad_request, std::string(kNotLoggedIn));
  }
  return std::nullopt;
}

// An HttpError gives its own answer without a log line; any other std::exception is logged with
// its what(), and a non-standard exception is logged as "unknown exception".
Response failure_answer(const Request& request, std::exception_ptr failure) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const HttpError& e) {
    return e.to_response();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  log::kHttp->error("Exception in request {} {} {}: {}", request.id,
                    std::string(request.header.method_string()),
                    redact_target(request.header.target()), what);
  return internal_error_response();
}

std::optional<Response> Router::admit_safely(const Route& route, Request& request) const {
  try {
    return admit(route, request);
  } catch (...) {
    return failure_answer(request, std::current_exception());
  }
}

net::awaitable<Response> Router::handle(const Route& route, Request& request) const {
  // A refusal is returned without running the handler.
  if (auto refusal = admit_safely(route, request)) co_return std::move(*refusal);
  co_return co_await run_handler(route, request);
}

namespace {

// Awaits what step() starts; a failure (also one thrown while starting it) becomes its answer.
// The one coroutine of the call: the router's callers await it directly.
template <class Answer, class Step>
net::awaitable<Answer> answer_or_failure(const Request& request, Step step) {
  // step() is called inside the try, so an exception thrown while creating the awaitable is caught
  // the same way as one thrown while it runs. The failure is turned into an answer after the catch
  // block.
  std::optional<Answer> answer;
  std::exception_ptr failure;
  try {
    answer = co_await step();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) answer.emplace(failure_answer(request, std::move(failure)));
  co_return std::move(*answer);
}

}  // namespace

// The lambda holds references to route and request; both must outlive the returned coroutine,
// which the caller awaits.
net::awaitable<Response> Router::run_handler(const Route& route, Request& request) const {
  return answer_or_failure<Response>(request,
                                     [&route, &request] { return route.handler(request); });
}

net::awaitable<std::optional<Response>> Router::admit_upgrade(const Route& route,
                                                              Request& request) const {
  return answer_or_failure<std::optional<Response>>(
      request, [&route, &request] { return route.ws_admit(request); });
}

}  // namespace corvid::app::http
