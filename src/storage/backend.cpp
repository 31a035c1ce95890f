/*
 * Opens the store a configuration names and routes each list, read, write and remove to it. A
 * Backend holds one of four alternatives, and each call visits it with one lambda per alternative.
 * A scoped file store has its own directory below the workspace, while a scoped MySQL store keeps
 * its prefix and joins it onto each path, stripping it again from listings. When read or write
 * hooks are configured, the opened store is wrapped in a HookedBackend; list and remove on it
 * reach the inner store directly.
 */
#include "storage/backend.h"

#include <type_traits>

#include "paths/scope.h"
#include "platform/beneath.h"
#include "platform/staging_name.h"
#include "storage/beneath_answers.h"
#include "storage/hooked_backend.h"
#include "storage/mysql/mysql_store.h"

namespace velmora {

namespace {

// Merges the lambdas into one visitor that has each one's call operator, so std::visit picks the
// lambda matching the held alternative.
template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Makes each listed path relative to the scope, so callers never see the prefix.
void strip_listed_paths(std::string_view prefix, FileListing& listing) {
  for (FileMetadata& file : listing.files) file.relative_path = strip_scope_prefix(prefix, file.relative_path);
}

// A scope's folder is a component of every path stored in it: one with the name of a staging
// file would hide the scope's files from every unscoped call (and from listings).
Result<void> refuse_staging_scope(std::string_view scope_prefix) {
  // Checks each slash-separated segment in turn: for "u1/s2" it checks "u1", drops "u1/", then
  // checks "s2", where find gives npos and substr takes the rest.
  for (;;) {
    const std::size_t slash = scope_prefix.find('/');
    const std::string_view segment = scope_prefix.substr(0, slash);
    if (is_staging_name(segment)) {
      return fail(CoreError::InvalidPath("invalid scope segment '" + std::string(segment) +
                                         "': the name is reserved for the store's staging files"));
    }
    if (slash == std::string_view::npos) return {};
    scope_prefix.remove_prefix(slash + 1);
  }
}

// Without a scope the store works on workspace_dir itself, and nothing is checked or created.
Result<Backend> open_file_store(const FileBackendConfig& config, const std::optional<std::string>& scope_prefix) {
  if (!scope_prefix) return Backend(Backend::File{FileStore(config.workspace_dir, config.metadata_suffix)});
  // The refusal comes before the scoped directory is created, so a reserved name leaves nothing on
  // disk.
  if (auto allowed = refuse_staging_scope(*scope_prefix); !allowed) return fail(std::move(allowed.error()));
  FileStore store = FileStore::scoped(config.workspace_dir, *scope_prefix, config.metadata_suffix);
  // The scoped directory is made beneath workspace_dir: a segment that is a link leading out
  // is refused, and nothing is created outside.
  if (auto made = within_root_to_core(create_directories_beneath(config.workspace_dir, *scope_prefix, store.root()));
      !made) {
    return fail(std::move(made.error()));
  }
  return Backend(Backend::File{std::move(store)});
}

Result<Backend> open_mysql_store(const MysqlBackendConfig& config, std::optional<std::string> scope_prefix) {
  auto store = MysqlStore::connect(config.host, config.port, config.user, config.password, config.database);
  if (!store) return fail(std::move(store.error()));
  if (!scope_prefix) return Backend(Backend::Mysql{std::move(*store)});
  // The prefix is kept rather than applied here: each call below joins it onto the path.
  return Backend(Backend::ScopedMysql{std::move(*store), std::move(*scope_prefix)});
}

}  // namespace

// The move operations and destructor are defined here, where the unique_ptr members' pointee types
// are complete, since the header only declares those types.
Backend::Backend(Variant variant) : variant_(std::move(variant)) {}
Backend::Backend(Backend&&) noexcept = default;
Backend& Backend::operator=(Backend&&) noexcept = default;
Backend::~Backend() = default;

Result<FileListing> Backend::list(const std::optional<std::string_view>& scope) const {
  return std::visit(Overloaded{
                        [&](const File& file) { return file.store.list(scope); },
                        [&](const Mysql& mysql) { return mysql.store->list(scope); },
                        [&](const ScopedMysql& scoped) -> Result<FileListing> {
                          // With no scope the whole prefix is listed; for prefix "u1/s2" a row
                          // "u1/s2/a.txt" comes back as "a.txt", and the listing carries no scope,
                          // as an unscoped store's would.
                          if (!scope) {
                            // The prefix as the scope lists exactly the rows of this scope.
                            auto listing = scoped.store->list(std::string_view(scoped.prefix), scoped.prefix);
                            if (!listing) return listing;
                            strip_listed_paths(scoped.prefix, *listing);
                            listing->scope.reset();
                            return listing;
                          }
                          // A caller's scope lies inside the prefix: scope "docs" lists
                          // "u1/s2/docs", and the reported scope is stripped back to "docs".
                          const std::string joined_scope = join_scope(scoped.prefix, *scope);
                          auto listing = scoped.store->list(std::string_view(joined_scope), scoped.prefix);
                          if (!listing) return listing;
                          strip_listed_paths(scoped.prefix, *listing);
                          listing->scope = strip_scope_prefix(scoped.prefix, joined_scope);
                          return listing;
                        },
                        [&](const Hooked& hooked) { return hooked.hooked->inner().list(scope); },
                    },
                    variant_);
}

// Only a hooked backend has hooks to prepare; every other alternative gives nothing.
std::optional<HookLaunch> Backend::prepare_hooks(HooksRun runs) const {
  if (const auto* hooked = std::get_if<Hooked>(&variant_)) return hooked->hooked->prepare_launch(runs);
  return std::nullopt;
}

Result<std::string> Backend::read(std::string_view path, const std::optional<std::vector<LineRange>>& ranges,
                                  bool skip_hooks, const HookLaunch* hooks, Utf8Check check) const {
  // Only the file store and the hooked backend use `check`; the MySQL alternatives ignore it along
  // with skip_hooks and hooks.
  return std::visit(
      Overloaded{
          [&](const File& file) { return file.store.read(path, ranges, check); },
          [&](const Mysql& mysql) { return mysql.store->read(path, ranges); },
          [&](const ScopedMysql& scoped) {
            return scoped.store->read(join_scope(scoped.prefix, path), ranges, scoped.prefix);
          },
          [&](const Hooked& hooked) { return hooked.hooked->read(path, ranges, skip_hooks, hooks, check); },
      },
      variant_);
}

Result<void> Backend::write(std::string_view path, const std::optional<LineRange>& range, std::string_view content,
                            std::string_view created_by, std::string_view desc, bool skip_hooks,
                            const HookLaunch* hooks) const {
  return std::visit(Overloaded{
                        [&](const File& file) { return file.store.write(path, range, content, created_by, desc); },
                        [&](const Mysql& mysql) { return mysql.store->write(path, range, content, created_by, desc); },
                        [&](const ScopedMysql& scoped) {
                          return scoped.store->write(join_scope(scoped.prefix, path), range, content, created_by, desc,
                                                     scoped.prefix);
                        },
                        [&](const Hooked& hooked) {
                          return hooked.hooked->write(path, range, content, created_by, desc, skip_hooks, hooks);
                        },
                    },
                    variant_);
}

Result<void> Backend::remove(std::string_view path) const {
  return std::visit(Overloaded{
                        [&](const File& file) { return file.store.remove(path); },
                        [&](const Mysql& mysql) { return mysql.store->remove(path); },
                        [&](const ScopedMysql& scoped) {
                          return scoped.store->remove(join_scope(scoped.prefix, path), scoped.prefix);
                        },
                        [&](const Hooked& hooked) { return hooked.hooked->inner().remove(path); },
                    },
                    variant_);
}

Result<Backend> open_backend(const Config& config, std::optional<std::string> scope_prefix) {
  // scope_prefix is moved only in the MySQL branch; the file branch reads it in place.
  Result<Backend> store =
      std::visit(Overloaded{
                     [&](const FileBackendConfig& file) { return open_file_store(file, scope_prefix); },
                     [&](const MysqlBackendConfig& mysql) { return open_mysql_store(mysql, std::move(scope_prefix)); },
                 },
                 config.backend);
  if (!store) return store;

  const std::optional<HooksConfig>& hooks = config.hooks;
  // A hooks section with neither a read nor a write hook leaves the store unwrapped.
  if (!hooks || (!hooks->read && !hooks->write)) return store;
  // The hooks run in a directory derived from the configuration file's path, and the opened store
  // moves into the wrapper.
  return Backend(Backend::Hooked{std::make_unique<HookedBackend>(hook_working_dir(config.config_path), hooks->read,
                                                                 hooks->write, std::move(*store))});
}

}  // namespace velmora
