#include "cmd/cmd.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdlib>
#include <ostream>

#include "global/format.hpp"
#include "global/logging.hpp"

namespace cmd {

std::string EnvName(const char* rest) { return std::string(kEnvPrefix) + rest; }

namespace {

const char* const kCommands[] = {"serve", "generate-encryption-secret", "rotate-encryption-secret", "migrate-taxes",
                                 "backup"};

bool IsCommand(std::string_view a) {
  for (auto c : kCommands) {
    if (a == c) return true;
  }
  return false;
}

bool IsGlobalFlag(std::string_view a) {
  return a == "-d" || a == "--debug" || a.rfind("--debug=", 0) == 0 || a.rfind("--log-level=", 0) == 0;
}

// A global flag whose value is the next argument.
bool IsGlobalFlagWithValue(std::string_view a) { return a == "--log-level"; }

bool IsHelpOrVersion(std::string_view a) { return a == "-h" || a == "--help" || a == "--version"; }

// With no command named, the arguments belong to "serve".
std::vector<std::string> WithDefaultCommand(std::vector<std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (IsGlobalFlag(args[i])) continue;
    if (IsGlobalFlagWithValue(args[i])) {
      ++i;
      continue;
    }
    if (IsCommand(args[i]) || IsHelpOrVersion(args[i])) return args;
    args.insert(args.begin() + static_cast<std::ptrdiff_t>(i), "serve");
    return args;
  }
  args.push_back("serve");
  return args;
}

void AddDatabaseFlags(CLI::App* c, std::string& type, std::string* path, std::string* dsn, const char* type_env,
                      const char* dsn_env, const char* type_usage) {
  c->add_option("--db-type", type, type_usage)->envname(type_env)->capture_default_str();
  if (path) {
    c->add_option("--db-path", *path, "The main database file (only for sqlite).")
        ->envname(EnvName("TERMINAL_DB_PATH"))
        ->capture_default_str();
  }
  if (dsn) {
    auto* o = c->add_option("--db-dsn", *dsn, "The Data Source Name for the database (only for postgres).");
    if (dsn_env) o->envname(dsn_env);
  }
}

// The data directory's variable follows the rule of every other flag
// (KVT_TERMINAL_ and the flag name); the older name still counts when the
// new one is not set.
constexpr const char* kDataDirEnv = "TERMINAL_DATA_DIR";
constexpr const char* kOldDataDirEnv = "TERMINAL_APP_DATA_DIR";

CLI::Option* AddDataDir(CLI::App* c, std::string& dir, const char* usage) {
  return c->add_option("--data-dir", dir, usage)->envname(EnvName(kDataDirEnv));
}

struct Tree {
  CLI::App app{"Start the terminal server", "terminal"};
  Context ctx;
  std::string log_level;
  // The --data-dir options and their values, for the older variable.
  std::vector<std::pair<CLI::Option*, std::string*>> data_dirs;

  void ApplyOldDataDirVariable() {
    const char* old = std::getenv(EnvName(kOldDataDirEnv).c_str());
    if (old == nullptr || std::getenv(EnvName(kDataDirEnv).c_str()) != nullptr) return;
    for (auto& [opt, value] : data_dirs) {
      if (opt->count() == 0) *value = old;
    }
  }

  Tree() {
    app.set_version_flag("--version", kVersion);
    app.require_subcommand(0, 1);
    app.fallthrough();
    app.add_flag("-d,--debug", ctx.global.debug, "Enable debug logging (the debug level, with seconds and source lines)")
        ->envname(EnvName("TERMINAL_DEBUG"));
    app.add_option("--log-level", log_level, "The lowest level logged: debug, info, warn or error (default info).")
        ->envname(EnvName("TERMINAL_LOG_LEVEL"))
        ->check(CLI::IsMember({"debug", "info", "warn", "error"}));

    const std::string db_type_usage = "The type of database to use. Supported are 'sqlite' and 'postgres'.";

    auto* serve = app.add_subcommand("serve", "Start the terminal server.");
    auto& s = ctx.serve;
    serve->add_option("--address,--addr", s.address,
                      "The address and port to run the server on (port 1-65535). With TLS this listener serves plain "
                      "HTTP on localhost only, on the same port.")
        ->envname(EnvName("TERMINAL_ADDRESS"))
        ->capture_default_str();
    serve
        ->add_option("--tls-address,--tls-addr", s.tls_address,
                     "The address and port of the HTTPS listener (default :443, every interface). Used when "
                     "--tls-cert and --tls-key are both given; then plain HTTP stays on localhost only.")
        ->envname(EnvName("TERMINAL_TLS_ADDRESS"))
        ->capture_default_str();
    data_dirs.emplace_back(AddDataDir(serve, s.data_dir,
                                      "The base directory where application data will be stored (created 0700)."),
                           &s.data_dir);
    serve->add_option("--tls-cert", s.tls_cert, "The TLS certificate chain (PEM) to use; needs --tls-key.")
        ->envname(EnvName("TERMINAL_TLS_CERT"));
    serve->add_option("--tls-key", s.tls_key, "The TLS private key (PEM) to use; needs --tls-cert.")
        ->envname(EnvName("TERMINAL_TLS_KEY"));
    AddDatabaseFlags(serve, s.db_type, &s.db_path, &s.db_dsn, EnvName("TERMINAL_DB_TYPE").c_str(),
                     EnvName("TERMINAL_DB_DSN").c_str(), db_type_usage.c_str());
    serve
        ->add_option("--session-db-type", s.session_db_type,
                     std::string("The session storage to use. Supported are 'sqlite' and '") + kSessionStoreLevelDB +
                         "' (a log-structured key-value store).")
        ->envname(EnvName("TERMINAL_SESSION_DB_TYPE"))
        ->capture_default_str();
    serve->add_option("--session-db-path", s.session_db_path, "The database path for the session storage.")
        ->envname(EnvName("TERMINAL_SESSION_DB_PATH"))
        ->capture_default_str();
    serve->add_flag("--session-db-no-logging", s.session_db_no_logging, "Disable logging for the session database.")
        ->envname(EnvName("TERMINAL_SESSION_DB_NO_LOGGING"));
    serve
        ->add_option("--session-cookie-name", s.session_cookie_name,
                     "The name of the session cookie. Set a distinct name per instance to run several on the same host "
                     "without cookie clashes. Persisted as the auth.cookieName setting.")
        ->envname(EnvName("TERMINAL_SESSION_COOKIE_NAME"));
    serve
        ->add_option("--encryption-secret", s.encryption_secret,
                     "The encryption secret for encrypting/decrypting sensitive data like api keys. If empty the "
                     "application will use the credential store of your OS.")
        ->envname(EnvName("TERMINAL_ENCRYPTION_SECRET"));
    serve
        ->add_option("--online-services-override-base-url", s.online_services_override_base_url,
                     "Override the base URL used for online services.")
        ->envname(EnvName("TERMINAL_ONLINE_SERVICES_OVERRIDE_BASE_URL"))
        ->group("");
    serve
        ->add_option("--cpus", s.cpus,
                     "The number of CPUs to size the server's threads for. By default the CPUs this process may run "
                     "on (its affinity mask, cut to its cgroup's CPU quota).")
        ->envname(EnvName("TERMINAL_CPUS"))
        ->check(CLI::Range(std::size_t{1}, std::size_t{4096}));
    serve->callback([this] { ctx.command = "serve"; });

    auto* gen = app.add_subcommand("generate-encryption-secret",
                                   "Generate a new encryption secret that can be used with --encryption-secret flag");
    gen->callback([this] { ctx.command = "generate-encryption-secret"; });

    auto* rot = app.add_subcommand("rotate-encryption-secret",
                                   "Re-encrypt all data at rest from the old encryption secret to a new one. Run while "
                                   "the server is stopped; the new secret goes into the credential store "
                                   "(the old one kept beside it), so a plain restart uses it.");
    auto& r = ctx.rotate;
    rot->add_option("--old-secret", r.old_secret,
                    "The outgoing encryption secret (the one currently set); read from the credential store when "
                    "not given.")
        ->envname(EnvName("TERMINAL_ENCRYPTION_SECRET"));
    rot->add_option("--new-secret", r.new_secret, "The incoming encryption secret. Generated when empty.")
        ->envname(EnvName("TERMINAL_NEW_ENCRYPTION_SECRET"));
    data_dirs.emplace_back(
        AddDataDir(rot, r.data_dir, "The base directory where application data is stored.")->capture_default_str(),
        &r.data_dir);
    AddDatabaseFlags(rot, r.db_type, &r.db_path, &r.db_dsn, EnvName("TERMINAL_DB_TYPE").c_str(),
                     EnvName("TERMINAL_DB_DSN").c_str(), db_type_usage.c_str());
    rot->callback([this] { ctx.command = "rotate-encryption-secret"; });

    auto* mig = app.add_subcommand(
        "migrate-taxes", "Migrate the snapshot data of the earlier tax tool into the taxes app database.");
    auto& m = ctx.migrate_taxes;
    mig->add_option("--snapshot-dir", m.snapshot_dir, "Path to the directory containing trades.json and transfers.json.")
        ->required();
    mig->add_option("--user-id", m.user_id, "The UserID to assign to the migrated records.")->capture_default_str();
    data_dirs.emplace_back(
        AddDataDir(mig, m.data_dir, "The base directory where application data is stored.")->capture_default_str(),
        &m.data_dir);
    AddDatabaseFlags(mig, m.db_type, &m.db_path, &m.db_dsn, EnvName("TERMINAL_DB_TYPE").c_str(),
                     EnvName("TERMINAL_DB_DSN").c_str(),
                     "The type of database to migrate into. Supported are 'sqlite' and 'postgres'.");
    mig->add_flag("--only-trades", m.only_trades, "Only migrate trades, skip transfers.");
    mig->add_flag("--only-transfers", m.only_transfers, "Only migrate transfers, skip trades.");
    mig->callback([this] { ctx.command = "migrate-taxes"; });

    auto* backup = app.add_subcommand("backup", "Backup and restore operations for terminal data.");
    backup->require_subcommand(1);
    auto* create = backup->add_subcommand("create", "Creates a archive containing all relevant data.");
    auto& bc = ctx.backup_create;
    AddDatabaseFlags(create, bc.db_type, &bc.db_path, nullptr, EnvName("TERMINAL_DB_TYPE").c_str(), nullptr,
                     db_type_usage.c_str());
    create->add_option("-o,--output", bc.output, "Name of the archive file.")->required();
    create->add_option("-p,--password", bc.password, "Password to encrypt the backup archive (uses age encryption).");
    create
        ->add_option("--encryption-secret", bc.encryption_secret,
                     "The encryption secret the server runs with, when it was started with --encryption-secret. "
                     "Checked against the database and exported instead of the one in the OS credential store.")
        ->envname(EnvName("TERMINAL_ENCRYPTION_SECRET"));
    create->callback([this] { ctx.command = "backup create"; });

    auto* restore = backup->add_subcommand("restore", "Restores data from a backup archive.");
    auto& br = ctx.backup_restore;
    AddDatabaseFlags(restore, br.db_type, &br.db_path, nullptr, EnvName("TERMINAL_DB_TYPE").c_str(), nullptr,
                     db_type_usage.c_str());
    restore->add_option("-i,--input", br.input, "Path to the backup archive file.")->required();
    restore->add_option("-p,--password", br.password, "Password to decrypt the backup archive (if encrypted).");
    restore->add_flag("-y,--yes", br.yes, "Skip all confirmation prompts and path remapping (use original paths).");
    restore->callback([this] { ctx.command = "backup restore"; });

    auto* decrypt = backup->add_subcommand(
        "decrypt", "Decrypts and extracts a backup archive to a directory for inspection or manual restore.");
    auto& bd = ctx.backup_decrypt;
    decrypt->add_option("-i,--input", bd.input, "Path to the backup archive file.")->required();
    decrypt->add_option("-o,--output", bd.output, "Directory where the backup will be extracted.")->required();
    decrypt->add_option("-p,--password", bd.password, "Password to decrypt the backup archive (if encrypted).");
    decrypt->callback([this] { ctx.command = "backup decrypt"; });
  }
};

void SetUpDebugLogging() {
  logging::SetLogDebugFormat(true);
  logging::Infof("Debug mode is enabled");
  logging::SetLevel(logging::Level::kDebug);
}

}  // namespace

namespace {

struct Parsed {
  Context ctx;
  std::string log_level;
};

// Edits (insert, delete, replace) between two short names.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// " (did you mean --address?)" for the arguments that look like flags no
// command has, naming the flags of the tree a typo could have meant: two
// edits away at most, or one name the start of the other.
std::string Resembling(const CLI::App& app, const std::vector<std::string>& args) {
  std::vector<std::string> known;
  std::vector<const CLI::App*> todo{&app};
  while (!todo.empty()) {
    const CLI::App* a = todo.back();
    todo.pop_back();
    for (const CLI::Option* o : a->get_options()) {
      for (const auto& n : o->get_lnames()) known.push_back(n);
    }
    for (const CLI::App* sub : a->get_subcommands([](const CLI::App*) { return true; })) todo.push_back(sub);
  }
  std::vector<std::string> hints;
  constexpr std::size_t kArgBytes = 64;  // longer is no typo of a flag name
  for (const auto& arg : args) {
    if (!arg.starts_with("--") || arg.size() > kArgBytes) continue;
    std::string name = arg.substr(2, arg.find('=') == std::string::npos ? std::string::npos : arg.find('=') - 2);
    if (name.empty() || std::find(known.begin(), known.end(), name) != known.end()) continue;
    for (const auto& k : known) {
      const bool prefix = name.size() >= 3 && (k.starts_with(name) || name.starts_with(k));
      if ((prefix || EditDistance(name, k) <= 2) && std::find(hints.begin(), hints.end(), "--" + k) == hints.end()) {
        hints.push_back("--" + k);
      }
    }
  }
  if (hints.empty()) return "";
  std::string out = " (did you mean ";
  for (std::size_t i = 0; i < hints.size(); ++i) {
    if (i > 0) out += i + 1 == hints.size() ? " or " : ", ";
    out += hints[i];
  }
  return out + "?)";
}

global::Result<Parsed> ParseAll(const std::vector<std::string>& args, std::string* printed) {
  Tree t;
  std::vector<std::string> full = WithDefaultCommand(args);
  // CLI11 takes the arguments in reverse order.
  std::vector<std::string> reversed(full.rbegin(), full.rend());
  try {
    t.app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    if (printed) *printed = t.app.help();
    return global::Error::New("help requested");
  } catch (const CLI::CallForAllHelp&) {
    if (printed) *printed = t.app.help("", CLI::AppFormatMode::All);
    return global::Error::New("help requested");
  } catch (const CLI::CallForVersion&) {
    if (printed) *printed = std::string(kVersion) + "\n";
    return global::Error::New("version requested");
  } catch (const CLI::ParseError& e) {
    return global::Error::New(std::string(e.what()) + Resembling(t.app, full));
  }
  if (t.ctx.command.empty()) t.ctx.command = "serve";
  t.ApplyOldDataDirVariable();
  return Parsed{.ctx = t.ctx, .log_level = t.log_level};
}

logging::Level LevelNamed(const std::string& name) {
  if (name == "debug") return logging::Level::kDebug;
  if (name == "warn") return logging::Level::kWarn;
  if (name == "error") return logging::Level::kError;
  return logging::Level::kInfo;
}

}  // namespace

global::Result<Context> Parse(const std::vector<std::string>& args, std::string* printed) {
  auto parsed = ParseAll(args, printed);
  if (!parsed.ok()) return parsed.error();
  return parsed->ctx;
}

std::string ParsedLogLevel(const std::vector<std::string>& args) {
  auto parsed = ParseAll(args, nullptr);
  return parsed.ok() ? parsed->log_level : "";
}

std::string Banner() {
  // K, V and T in ten rows; each letter cell is shaded on its left.
  static const char* const kK[] = {"██    ██", "██   ██ ", "██  ██  ", "██ ██   ", "████    ",
                                   "████    ", "██ ██   ", "██  ██  ", "██   ██ ", "██    ██"};
  static const char* const kV[] = {"██      ██", "██      ██", " ██    ██ ", " ██    ██ ", "  ██  ██  ",
                                   "  ██  ██  ", "   ████   ", "   ████   ", "    ██    ", "    ██    "};
  static const char* const kT[] = {"██████████", "██████████", "    ██    ", "    ██    ", "    ██    ",
                                   "    ██    ", "    ██    ", "    ██    ", "    ██    ", "    ██    "};
  std::string out = "\n\n\n";
  for (int i = 0; i < 10; ++i) {
    out += "    ░░";
    out += kK[i];
    out += "  ░░";
    out += kV[i];
    out += "  ░░";
    out += kT[i];
    if (i == 9) {
      out += "      ";
      out += kVersion;
    }
    out += '\n';
  }
  out += "\n\n";
  return out;
}

global::Error GenerateEncryptionSecret(const std::function<global::Result<std::string>()>& generate,
                                       std::ostream& out) {
  auto secret = generate();
  if (!secret.ok()) return global::Errorf("failed to generate secret: %v", secret.error());
  // The same two lines on a terminal and into a pipe: scripts read the
  // secret from the first.
  out << global::Sprintf("Generated encryption secret: %s\n", *secret);
  out << "Keep this secret safe and private!\n";
  out.flush();
  return {};
}

global::Error RotateEncryptionSecret(const Context& ctx, const std::function<global::Result<std::string>()>& generate,
                                     const RotateFn& rotate, std::ostream& out) {
  std::string new_secret = ctx.rotate.new_secret;
  if (new_secret.empty()) {
    auto made = generate();
    if (!made.ok()) return global::Errorf("failed to generate new secret: %v", made.error());
    new_secret = *made;
  }
  // Printed before anything moves: a run that dies halfway leaves data under
  // this secret, and the operator needs it to open it or run again. A run
  // refused before that (a running server, a wrong old secret) prints none.
  const bool generated = ctx.rotate.new_secret.empty();
  auto ready = [&] {
    if (!generated) return;
    out << global::Sprintf("Generated new encryption secret (keep it, the data is being moved to it): %s\n",
                           new_secret);
    out.flush();
  };
  if (auto err = rotate(ctx, ctx.rotate.old_secret, new_secret, ready); err) return err;
  out << "\nEncryption secret rotated successfully.\n";
  out << global::Sprintf("New encryption secret: %s\n", new_secret);
  out << global::Sprintf("It is stored in the credential store, so a plain restart uses it; a server started with "
                         "--encryption-secret or %s needs the new value there.\n",
                         EnvName("TERMINAL_ENCRYPTION_SECRET"));
  out.flush();
  return {};
}

global::Error CheckMigrateTaxesFlags(const MigrateTaxesFlags& f) {
  if (f.db_type != "sqlite" && f.db_type != "postgres") {
    return global::Errorf("unsupported db-type %q (supported: sqlite, postgres)", f.db_type);
  }
  if (f.db_type == "postgres" && f.db_dsn.empty()) return global::Error::New("--db-dsn is required when using postgres");
  return {};
}

int Run(int argc, char** argv, const Actions& actions, std::ostream& out) {
  return Run(argc, argv, actions, {.out = out, .notes = out, .out_is_terminal = true});
}

int Run(int argc, char** argv, const Actions& actions, const Streams& streams) {
  std::ostream& out = streams.out;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string printed;
  auto all = ParseAll(args, &printed);
  global::Result<Context> parsed = all.ok() ? global::Result<Context>(all->ctx) : global::Result<Context>(all.error());
  if (!parsed.ok()) {
    if (!printed.empty()) {
      out << printed;
      return 0;
    }
    logging::Fatalf("%v", parsed.error());
    return 1;
  }
  const Context& ctx = *parsed;
  // A secret printed for a script keeps standard output to its own lines.
  std::ostream& banner =
      ctx.command == "generate-encryption-secret" && !streams.out_is_terminal ? streams.notes : out;
  banner << Banner();
  banner.flush();
  if (!all->log_level.empty()) logging::SetLevel(LevelNamed(all->log_level));
  if (ctx.global.debug) SetUpDebugLogging();

  const Action* action = nullptr;
  if (ctx.command == "serve") action = &actions.serve;
  else if (ctx.command == "generate-encryption-secret") action = &actions.generate_encryption_secret;
  else if (ctx.command == "rotate-encryption-secret") action = &actions.rotate_encryption_secret;
  else if (ctx.command == "migrate-taxes") action = &actions.migrate_taxes;
  else if (ctx.command == "backup create") action = &actions.backup_create;
  else if (ctx.command == "backup restore") action = &actions.backup_restore;
  else if (ctx.command == "backup decrypt") action = &actions.backup_decrypt;

  global::Error err;
  if (action == nullptr || !*action) {
    err = global::Errorf("the command %q is not available in this build", ctx.command);
  } else {
    err = (*action)(ctx);
  }
  if (err) {
    logging::Fatalf("%v", err);
    return 1;
  }
  return 0;
}

}  // namespace cmd
