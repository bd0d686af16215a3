/*
 * Answers two diagnostic GET routes and works out where the phone page may lie. Candidate paths
 * are built from the executable's folder, the source tree and the working directory, without
 * touching the disk for the page itself. The debug route then checks the listed candidates and
 * reports which exist. Filesystem lookups use error codes, so a failed one yields an empty or
 * missing value instead of an exception.
 */
#include <filesystem>
#include <system_error>

#include "mobile/controllers.h"

#ifndef MORVANE_SOURCE_DIR
#define MORVANE_SOURCE_DIR ""
#endif

namespace morvane::mobile {

namespace fs = std::filesystem;

namespace {
std::string executable_path() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// A failed link read stays empty here too, since an empty path has an empty parent;
// "/opt/app/server" gives "/opt/app".
std::string executable_dir() { return fs::path(executable_path()).parent_path().string(); }

// The program's own source tree; the page lives beside the server's module.
std::string source_root() { return MORVANE_SOURCE_DIR; }
std::string source_page_dir() {
  const std::string root = source_root();
  // Joining onto an empty root would give the relative "src/mobile", which would resolve against
  // the working directory.
  return root.empty() ? std::string() : (fs::path(root) / "src" / "mobile").string();
}

bool exists(const std::string& p) {
  std::error_code ec;
  return !p.empty() && fs::exists(p, ec);
}

// The first 20 names in a folder, or null when it is not there.
Json first_names(const std::string& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return nullptr;
  Json names = Json::array();
  // A read error ends the loop and keeps the names gathered so far; their order is whatever the
  // directory yields.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end && names.size() < 20; it.increment(ec))
    names.push_back(it->path().filename().string());
  return names;
}
}  // namespace

// A packed distribution has no Linux form, so its two places never apply.
std::vector<PageCandidate> phone_page_candidates(const std::string& exe, const std::string& source_dir,
                                                 const std::string& cwd) {
  // An empty base adds no entry, so all three empty give an empty list. The flag only decides
  // whether the debug route shows the path.
  std::vector<PageCandidate> out;
  if (!exe.empty()) {
    out.push_back({(fs::path(exe) / "ui" / "mobile_app.html").string(), true});
    out.push_back({(fs::path(exe) / "_internal" / "ui" / "mobile_app.html").string(), true});
    out.push_back({(fs::path(exe) / "mobile_app.html").string(), false});
  }
  if (!source_dir.empty()) out.push_back({(fs::path(source_dir) / "mobile_app.html").string(), true});
  if (!cwd.empty()) out.push_back({(fs::path(cwd) / "ui" / "mobile_app.html").string(), false});
  return out;
}

std::vector<PageCandidate> phone_page_candidates() {
  std::error_code ec;
  const auto cwd = fs::current_path(ec);
  return phone_page_candidates(executable_dir(), source_page_dir(), ec ? std::string() : cwd.string());
}

void add_health_routes(Dispatcher& d, const ServerServices&) {
  d.get("/healthz", Touches::nothing, [](const HttpRequest&) { return Json{{"ok", true}}; }, false);

  d.get("/debug", Touches::nothing, [](const HttpRequest&) {
    std::error_code ec;
    const auto cwd = fs::current_path(ec);
    Json candidates = Json::object();
    for (const auto& c : phone_page_candidates())
      if (c.listed) candidates[c.path] = exists(c.path);
    // Here ec still tells how current_path went, because exists() keeps its own.
    Json out{{"cwd", ec ? std::string() : cwd.string()},
             {"executable", executable_path()},
             {"resource_dir", "not set"},
             {"module_file", __FILE__},
             {"source_root", source_root()},
             {"candidates", std::move(candidates)}};
    const fs::path exe = executable_dir();
    for (const fs::path& dir : {exe / "ui", exe / "_internal" / "ui"}) {
      Json names = first_names(dir.string());
      // A missing folder leaves its key out, while an empty one shows as an empty array.
      if (!names.is_null()) out[std::string("files_in_").append(dir.string())] = std::move(names);
    }
    return out;
  });
}

}  // namespace morvane::mobile
