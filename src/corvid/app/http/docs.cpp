/*
 * Builds the two documentation pages as HTML strings and registers a GET route for the OpenAPI
 * document, each page, the sign-in redirect page and its script, and each vendored asset.
 * add_docs_routes first checks that the vendor folder holds the six files the pages load. It then
 * moves the options into one shared copy that the handlers capture. Both pages are rendered once,
 * at registration, and captured by value. The document text comes from an OpenApiCache that reads
 * the router's table when it is first asked for. Assets and redirect files are read from
 * vendor_dir by serve_static on each request, and assets get a cache header only when found.
 */
#include "corvid/app/http/docs.hpp"

#include <array>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/beast/http/verb.hpp>

#include "corvid/app/http/response.hpp"
#include "corvid/app/http/static_files.hpp"
#include "corvid/utils/log.hpp"

namespace corvid::app::http {
namespace {

// Vendored files the pages use, relative to the vendor folder; each gets its own route under
// kDocsAssetsPath, so nothing else in that folder is reachable.
constexpr std::array<std::string_view, 4> kAssets = {
    "swagger-ui/swagger-ui.css",
    "swagger-ui/swagger-ui-bundle.js",
    "swagger-ui/favicon-32x32.png",
    "redoc/redoc.standalone.js",
};

// The redirect page of the interactive page's sign-in, and its script.
constexpr std::array<std::string_view, 2> kRedirectFiles = {
    "swagger-ui/oauth2-redirect.html",
    "swagger-ui/oauth2-redirect.js",
};

// The assets change only with a new vendored version, and their URLs never carry one.
constexpr std::string_view kAssetCacheControl = "public, max-age=3600";

// The page links and the asset routes are both built here, so each href a page emits matches a
// registered path: "redoc/redoc.standalone.js" becomes "/docs/assets/redoc/redoc.standalone.js".
std::string asset_url(std::string_view relative) {
  return std::string(kDocsAssetsPath) + "/" + std::string(relative);
}

// Both page routes answer through this, so each page carries the policy from
// kDocsContentSecurityPolicy, which limits the pages to same-origin scripts, styles and images.
Response page_response(std::string html) {
  Response response = html_response(std::move(html));
  response.headers.emplace_back("Content-Security-Policy", std::string(kDocsContentSecurityPolicy));
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return response;
}

// Without their assets both pages come up blank, and nothing else would say why: the start
// says so once, naming the folder looked in.
void warn_of_missing_assets(const std::filesystem::path& vendor_dir) {
  // Filled in kAssets order, then kRedirectFiles order, so missing.front() is the first missing
  // file in that order.
  std::vector<std::string_view> missing;
  for (const auto& files : {std::span<const std::string_view>(kAssets),
                            std::span<const std::string_view>(kRedirectFiles)}) {
    for (const std::string_view file : files) {
      // The error_code overload keeps an absent or unreadable folder from throwing, so such a
      // folder just counts its files as missing.
      std::error_code ec;
      if (!std::filesystem::is_regular_file(vendor_dir / file, ec)) missing.push_back(file);
    }
  }
  // Nothing is logged when all six files are present.
  if (missing.empty()) return;
  log::kHttp->warn(
      "documentation assets not found in \"{}\" ({} of {} missing, {} first): /docs and /redoc "
      "will show blank pages",
      vendor_dir.string(), missing.size(), kAssets.size() + kRedirectFiles.size(), missing.front());
}

}  // namespace

std::string swagger_page(std::string_view title, std::string_view openapi_url) {
  // The document URL is escaped before it goes into the start-up script. The redirect URL is built
  // in the browser from window.location.origin, so it follows whichever host served the page.
  const std::string url = html_escape(openapi_url);
  return R"(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<link type="text/css" rel="stylesheet" href=")" +
         asset_url("swagger-ui/swagger-ui.css") + R"(">
<link rel="icon" type="image/png" href=")" +
         asset_url("swagger-ui/favicon-32x32.png") + R"(">
<title>)" +
         html_escape(title) +
         R"( - Swagger UI</title>
</head>
<body>
<div id="swagger-ui">
</div>
<script src=")" +
         asset_url("swagger-ui/swagger-ui-bundle.js") + R"("></script>
<script>
const ui = SwaggerUIBundle({
    url: ')" +
         url + R"(',
    "dom_id": "#swagger-ui",
    "layout": "BaseLayout",
    "deepLinking": true,
    "showExtensions": true,
    "showCommonExtensions": true,
    validatorUrl: null,
    oauth2RedirectUrl: window.location.origin + ')" +
         std::string(kSwaggerRedirectPath) + R"(',
    presets: [
        SwaggerUIBundle.presets.apis,
        SwaggerUIBundle.SwaggerUIStandalonePreset
    ],
})
</script>
</body>
</html>
)";
}

// The title and document URL are escaped before they go into the page; the page references a
// single script, from the asset routes.
std::string redoc_page(std::string_view title, std::string_view openapi_url) {
  return R"(<!DOCTYPE html>
<html>
<head>
<title>)" +
         html_escape(title) +
         R"( - ReDoc</title>
<meta charset="utf-8"/>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>
  body {
    margin: 0;
    padding: 0;
  }
</style>
</head>
<body>
<noscript>
    ReDoc requires Javascript to function. Please enable it to browse the documentation.
</noscript>
<redoc spec-url=")" +
         html_escape(openapi_url) + R"("></redoc>
<script src=")" +
         asset_url("redoc/redoc.standalone.js") + R"("> </script>
</body>
</html>
)";
}

void add_docs_routes(Router& router, DocsOptions options) {
  warn_of_missing_assets(options.vendor_dir);
  // The handlers outlive this call, so they share this heap copy of the options instead of
  // referring to the parameter.
  auto shared = std::make_shared<DocsOptions>(std::move(options));
  // The cache keeps the router and the API info. Because the document is built on the first GET,
  // routes added after this call still appear in it.
  auto cache = std::make_shared<OpenApiCache>(router, shared->info);

  // Every route here is a GET the document leaves out (it serves the document and its pages).
  router.add(Route{.method = boost::beast::http::verb::get,
                   .path = std::string(kOpenApiPath),
                   .handler = [cache](Request&) -> net::awaitable<Response> {
                     // The cached compact text becomes the body; text() returns a reference, and
                     // the body is assigned from it.
                     Response response;
                     response.body = cache->text();
                     co_return response;
                   },
                   .operation = "openapi",
                   .in_schema = false});

  // Rendered once with the API title; each request then answers with a copy of the captured
  // string.
  const std::string swagger = swagger_page(shared->info.title, kOpenApiPath);
  router.add(Route{.method = boost::beast::http::verb::get,
                   .path = std::string(kSwaggerPath),
                   .handler = [swagger](Request&) -> net::awaitable<Response> {
                     co_return page_response(swagger);
                   },
                   .operation = "swagger_ui_html",
                   .in_schema = false});

  router.add(Route{.method = boost::beast::http::verb::get,
                   .path = std::string(kSwaggerRedirectPath),
                   .handler = [shared](Request& request) -> net::awaitable<Response> {
                     // Serves the first redirect file. The request's method is passed on to
                     // serve_static together with the folder and the relative name.
                     co_return serve_static(shared->vendor_dir, kRedirectFiles[0],
                                            request.method());
                   },
                   .operation = "swagger_ui_redirect",
                   .in_schema = false});
  // The redirect page loads its script by a relative URL, next to itself.
  router.add(Route{.method = boost::beast::http::verb::get,
                   .path = std::string(kSwaggerRedirectPath) + ".js",
                   .handler = [shared](Request& request) -> net::awaitable<Response> {
                     // Serves the redirect script at "/docs/oauth2-redirect.js", the name the
                     // redirect page's relative URL resolves to.
                     co_return serve_static(shared->vendor_dir, kRedirectFiles[1],
                                            request.method());
                   },
                   .operation = "swagger_ui_redirect_script",
                   .in_schema = false});

  // Rendered once, like the Swagger page, and captured by value.
  const std::string redoc = redoc_page(shared->info.title, kOpenApiPath);
  router.add(Route{
      .method = boost::beast::http::verb::get,
      .path = std::string(kRedocPath),
      .handler = [redoc](Request&) -> net::awaitable<Response> { co_return page_response(redoc); },
      .operation = "redoc_html",
      .in_schema = false});

  // One route per listed asset, so no other file under the vendor folder gets a route. Each
  // `asset` view points into the constexpr array and stays valid for the program's lifetime.
  for (const std::string_view asset : kAssets) {
    router.add(
        Route{.method = boost::beast::http::verb::get,
              .path = asset_url(asset),
              .handler = [shared, asset](Request& request) -> net::awaitable<Response> {
                Response response = serve_static(shared->vendor_dir, asset, request.method());
                // Only a 200 gets the one-hour cache header, so a failed answer, such as a missing
                // file, is not kept by caches.
                if (response.status == boost::beast::http::status::ok) {
                  response.headers.emplace_back("Cache-Control", std::string(kAssetCacheControl));
                }
                co_return response;
              },
              .operation = "docs_asset",
              .in_schema = false});
  }
}

}  // namespace corvid::app::http
