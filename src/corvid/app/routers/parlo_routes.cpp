#include "corvid/app/routers/parlo_routes.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "corvid/app/http/record.hpp"
#include "corvid/app/parlo_service.hpp"
#include "corvid/app/routers/parlo_routes_parts.hpp"
#include "corvid/core/envelope.hpp"

namespace corvid::app::routers {
namespace parlo {

http::Route make_route(boost::beast::http::verb method, std::string_view path,
                       std::string operation, std::string summary, std::string description,
                       Login login) {
  return http::Route{.method = method,
                     .path = std::string(kPrefix) + std::string(path),
                     .operation = std::move(operation),
                     .summary = std::move(summary),
                     .description = std::move(description),
                     .tags = {std::string(kParloTag)},
                     .response_record = http::records::base_response().name,
                     .auth = true,
                     .login_guard = login == Login::required};
}

http::Response flag_answer(bool ok, std::string_view success, std::string_view failure) {
  return http::json_response(http::base_response(ok, std::string(ok ? success : failure)));
}

http::Response flag_answer(const Json& result, std::string_view success, std::string_view failure) {
  return flag_answer(core::truthy(result), success, failure);
}

http::Response data_answer(Json result, std::string_view success, std::string_view failure) {
  Json failed = http::base_response(false, std::string(failure));
  if (result.is_null()) return http::json_response(failed);
  // The client's reply may be of any size: the session writes it out, off the loop threads
  // when it is large, and answers the failure when it passes the answer limit.
  return http::deferred_json_response(
      http::base_response(true, std::string(success), std::move(result)), std::move(failed));
}

}  // namespace parlo

void add_parlo_routes(http::Router& router, ParloService& service, ParloRouteOptions options) {
  using namespace parlo;
  // The areas in the order of the API document, which lists the file sends between the link
  // card and the XML message.
  const std::function<std::vector<http::Route>()> areas[] = {
      [&] { return client_routes(service); },
      [&] { return send_routes(service, SendGroup::messages_and_cards); },
      [&] { return upload_routes(service, options); },
      [&] { return send_routes(service, SendGroup::xml_and_pat); },
      [&] { return contact_routes(service); },
      [&] { return room_routes(service); },
      [&] { return sql_routes(service); },
  };
  for (const auto& area : areas) {
    for (auto& route : area()) router.add(std::move(route));
  }
}

}  // namespace corvid::app::routers
