/*
 * Holds the API key table as a mutex-guarded pointer to an immutable Table, and runs each key
 * check against one snapshot of it. The constructors load the table once through a KeySource.
 * reload_api_keys reads the source again and swaps the pointer only when the read succeeds; read()
 * does the reading and warns about empty, example and short keys. check_bearer, check_query and
 * check_websocket parse their input, then share check_key, which turns a lookup into an
 * AuthenticatedUser or a 401 AuthRefusal. keys_from_file builds a KeySource that rereads a
 * configuration file.
 */
#include "corvid/app/security.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include "corvid/app/application_info.hpp"
#include "corvid/app/config.hpp"
#include "corvid/utils/log.hpp"

namespace corvid::app {

namespace {

// Keys shorter than this only draw a warning in read(); they are still loaded and still admit.
constexpr std::size_t kShortKeyLength = 16;
constexpr std::size_t kNoMatch = std::numeric_limits<std::size_t>::max();

// Equality whose running time depends only on the two lengths, not on where they differ.
bool constant_time_equal(std::string_view a, std::string_view b) {
  // The loop runs to the longer length and pads the shorter side with zero bytes. A length
  // mismatch seeds diff with 1, so "ab" against "ab" plus a zero byte still differs even though
  // every padded byte XORs to zero.
  const std::size_t n = a.size() > b.size() ? a.size() : b.size();
  volatile std::uint8_t diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<std::uint8_t>(i < a.size() ? a[i] : 0);
    const auto y = static_cast<std::uint8_t>(i < b.size() ? b[i] : 0);
    diff = static_cast<std::uint8_t>(diff | (x ^ y));
  }
  return diff == 0;
}

// Case folding covers only A to Z, so every other byte must match exactly; different lengths fail
// at once.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

struct AuthManager::Table {
  KeyEntries entries;

  // Every entry is compared, so the time does not tell which entry (or whether an early one)
  // matched; the first match in table order gives the name.
  std::size_t find(std::string_view key) const {
    std::size_t first = kNoMatch;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const bool equal = constant_time_equal(entries[i].second, key);
      if (equal && first == kNoMatch) first = i;
    }
    return first;
  }
};

Json AuthenticatedUser::to_json() const {
  Json out = Json::object();
  out["api_key"] = api_key;
  out["key_name"] = key_name ? Json(*key_name) : Json(nullptr);
  out["authenticated"] = authenticated;
  return out;
}

AuthManager::AuthManager(KeySource source)
    : source_(std::move(source)), table_(std::make_shared<const Table>()) {
  load();
}

AuthManager::AuthManager(const Config& config)
    : AuthManager(KeySource([keys = config.auth.api_keys] { return keys; })) {}

AuthManager::AuthManager(const Config& config, KeySource reload_source)
    : AuthManager(KeySource([keys = config.auth.api_keys] { return keys; })) {
  // The first load reads the configuration's keys through the delegated constructor; only
  // afterwards is source_ replaced, so reload_source is read by reload_api_keys and never during
  // construction.
  source_ = std::move(reload_source);
}

bool AuthManager::reload_api_keys() {
  // The source is read without holding mutex_, so checks keep using the old table meanwhile and
  // only the pointer swap is locked. On failure table_ stays as it was and the caller gets false.
  auto table = read(/*keeping=*/true);
  if (!table) return false;
  std::lock_guard lock(mutex_);
  table_ = std::move(table);
  return true;
}

void AuthManager::load() {
  auto table = read(/*keeping=*/false);
  std::lock_guard lock(mutex_);
  table_ = table ? std::move(table) : std::make_shared<const Table>();
}

std::shared_ptr<const AuthManager::Table> AuthManager::read(bool keeping) {
  auto table = std::make_shared<Table>();
  auto failed = [&](std::string_view error) {
    if (keeping) {
      // With keeping set, the line also reports how many keys stay in force, via key_count(),
      // which takes its own snapshot; mutex_ is not held here.
      log::kSecurity->error("加载API密钥失败: {}; the {} key(s) loaded before stay in force", error,
                            key_count());
    } else {
      log::kSecurity->error("加载API密钥失败: {}", error);
    }
    return nullptr;
  };
  try {
    // An empty KeySource counts as a failed read, so the table ends up empty at construction or
    // unchanged on reload.
    if (!source_) throw std::runtime_error("no key source");
    table->entries = source_();
  } catch (const std::exception& e) {
    return failed(e.what());
  } catch (...) {
    return failed("unknown error");
  }
  const std::size_t count = table->entries.size();
  // Warnings name the entry, never the key itself.
  if (count == 0) log::kSecurity->warn("no API keys configured: every keyed route refuses");
  for (const auto& [name, key] : table->entries) {
    // An empty key stays in the table, but validate_api_key and check_key refuse an empty key
    // before any lookup.
    if (key.empty()) {
      log::kSecurity->warn("API key \"{}\" is empty and never admits", name);
    } else if (key == kExampleApiKey) {
      log::kSecurity->warn(
          "API key \"{}\" is the example key shown on the home page; anyone who can "
          "open that page can use it",
          name);
    } else if (key.size() < kShortKeyLength) {
      log::kSecurity->warn("API key \"{}\" is shorter than {} characters", name, kShortKeyLength);
    }
  }
  log::kSecurity->info("已加载 {} 个API密钥", count);
  return table;
}

std::shared_ptr<const AuthManager::Table> AuthManager::snapshot() const {
  std::lock_guard lock(mutex_);
  return table_;
}

bool AuthManager::validate_api_key(std::string_view key) const {
  if (key.empty()) return false;
  return snapshot()->find(key) != kNoMatch;
}

std::optional<std::string> AuthManager::get_api_key_name(std::string_view key) const {
  const auto table = snapshot();
  // find and the lookup by index use the same snapshot, so a reload in between cannot leave the
  // index pointing past a shorter table.
  const std::size_t index = table->find(key);
  if (index == kNoMatch) return std::nullopt;
  return table->entries[index].first;
}

AuthResult AuthManager::check_key(const Table& table, std::string_view key, KeyFrom from) const {
  // One snapshot for the check and the name, so a reload in between cannot null the name.
  const std::size_t index = key.empty() ? kNoMatch : table.find(key);
  if (index == kNoMatch) {
    // Only a bearer refusal sets www_authenticate; query and WebSocket keys are refused without
    // it.
    return AuthRefusal{401, std::string(kInvalidApiKey),
                       /*www_authenticate=*/from == KeyFrom::bearer};
  }
  return AuthenticatedUser{std::string(key), table.entries[index].first, true};
}

AuthResult AuthManager::check_bearer(std::optional<std::string_view> authorization) const {
  if (!authorization) {
    return AuthRefusal{401, std::string(kMissingCredentials), /*www_authenticate=*/true};
  }
  const std::string_view value = *authorization;
  // Splits at the first blank: "Bearer abc" gives scheme "Bearer" and token "abc". "Bearer" alone
  // has no blank, so the token is empty and refused. With two blanks, the second one stays in the
  // token and is compared as part of the key.
  const auto blank = value.find(' ');
  const std::string_view scheme = value.substr(0, blank);
  const std::string_view token =
      blank == std::string_view::npos ? std::string_view{} : value.substr(blank + 1);
  if (scheme.empty() || token.empty() || !iequals_ascii(scheme, "bearer")) {
    return AuthRefusal{401, std::string(kMissingCredentials), /*www_authenticate=*/true};
  }
  return check_key(*snapshot(), token, KeyFrom::bearer);
}

AuthResult AuthManager::check_query(std::optional<std::string_view> api_key) const {
  if (!api_key || api_key->empty()) {
    return AuthRefusal{401, std::string(kMissingQueryKey), /*www_authenticate=*/false};
  }
  return check_key(*snapshot(), *api_key, KeyFrom::query);
}

AuthResult AuthManager::check_websocket(std::optional<std::string_view> api_key) const {
  if (!api_key || api_key->empty()) {
    return AuthRefusal{401, std::string(kMissingWebSocketKey), /*www_authenticate=*/false};
  }
  // Differs from check_query only in the detail text; KeyFrom::query keeps WWW-Authenticate off
  // the refusal.
  return check_key(*snapshot(), *api_key, KeyFrom::query);
}

std::size_t AuthManager::key_count() const { return snapshot()->entries.size(); }

std::vector<std::string> AuthManager::key_names() const {
  std::vector<std::string> names;
  for (const auto& entry : snapshot()->entries) names.push_back(entry.first);
  return names;
}

AuthManager::KeySource keys_from_file(std::string path) {
  return [path = std::move(path)] {
    std::error_code ec;
    // exists() reports through ec instead of throwing. A missing file is kept apart from other
    // errors, which carry the reason the path could not be read.
    const bool present = std::filesystem::exists(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      throw ConfigError(path + ": cannot read: " + ec.message());
    }
    if (!present) throw ConfigError(path + ": not found");
    try {
      return load_config(path).auth.api_keys;
    } catch (const ConfigError& e) {
      // Errors of the environment's overrides do not start with the file's name.
      const std::string_view text = e.what();
      // Errors already prefixed with the path pass through unchanged; others get it prepended. So
      // an override error "X" becomes "path: X", and every error from this source starts with the
      // path.
      if (text.starts_with(path + ": ")) throw;
      throw ConfigError(path + ": " + std::string(text));
    }
  };
}

void log_websocket_auth_error(std::string_view error) {
  log::kSecurity->error("WebSocket认证失败: {}", error);
}

}  // namespace corvid::app
