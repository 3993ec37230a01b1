// The built pellmora-agent, run as a user runs it: real processes, a real
// socket between them, real signals, and a recording systemctl first on PATH.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <memory>

#include <pellmora/testing/agent_sandbox.hpp>
#include <pellmora/testing/small_disk.hpp>

namespace {

namespace fs = std::filesystem;
using pellmora::testing::SmallDisk;
using namespace std::chrono_literals;
using pellmora::testing::eventually;
using pellmora::testing::NOBODY;
using pellmora::testing::Process;
using pellmora::testing::Ran;
using pellmora::testing::read_file;
using pellmora::testing::write_file;

const fs::path PROGRAM = pellmora::testing::AgentSandbox::program();
constexpr std::string_view NOT_ANSWERING = "The pellmora-agent service is not answering. Check that it is running.\n";

// The agent's sandbox with a folder for its service unit, and a systemctl and
// a groupadd that record their arguments.
struct Scratch : pellmora::testing::AgentSandbox {
  Scratch() {
    recording_systemctl();
    recording_command("groupadd");
    env["PELLMORA_UNIT_DIR"] = (dir() / "units").string();
    env["PELLMORA_PACKAGE_UNIT_DIR"] = (dir() / "package-units").string();
    env["ASAN_OPTIONS"] = "detect_leaks=1";
    fs::create_directories(dir() / "units");
  }
};

TEST(AgentProgram, ForegroundAgentAnswersStatusAndStopsOnCtrlC) {
  Scratch s;
  Process agent = s.start_agent({"run", "--source", "mock"});
  ASSERT_TRUE(agent.running());

  const Ran text = s.run({"status"});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.err, "");
  // Started with --source and no config.json: the line names what holds and
  // says that no source is stored for the agent to read without it.
  EXPECT_NE(text.out.find("Configured source: mock (--source mock holds until the agent is started without it; no "
                          "source is stored)\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("    Device uid: mock-online\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("    Device uid: mock-onbattery\n"), std::string::npos) << text.out;
  EXPECT_TRUE(text.out.ends_with("\n\n"));

  const Ran json = s.run({"status", "--json"});
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_TRUE(json.out.starts_with(R"({"service":{"agent_version":)")) << json.out;
  EXPECT_NE(json.out.find(R"("source_override":"--source mock","stored_source":"unset")"), std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find(R"("device_uid":"mock-online")"), std::string::npos);
  EXPECT_NE(json.out.find(R"("device_uid":"mock-onbattery")"), std::string::npos);

  agent.signal(SIGINT);
  EXPECT_EQ(agent.wait(), 0) << agent.err();
  const std::string log = s.log();
  EXPECT_NE(log.find("ctrl-c received; initiating graceful shutdown"), std::string::npos) << log;
  EXPECT_NE(log.find("agent stopped"), std::string::npos) << log;
}

TEST(AgentProgram, UsbSourceOnARecordedUps) {
  // A recording of a real APC Back-UPS stands in for /dev/hidraw*.
  Scratch s;
  s.env["PELLMORA_HID_REPLAY"] =
      (fs::path(PELLMORA_SOURCE_DIR) / "src/usb_reader/testdata/apc-back-ups-cs-500.complete.hidrec").string();
  Process agent = s.start_agent({"run", "--source", "usb"});
  ASSERT_TRUE(agent.running());

  // The first pass reads the UPS shortly after start; ask until its reading is there.
  Ran json{};
  for (int attempt = 0; attempt < 200; ++attempt) {
    json = s.run({"status", "--json"});
    if (json.code == 0 && json.out.find(R"("battery_charge":)") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_NE(json.out.find(R"("device_uid":"usb:serial:)"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find(R"("battery_charge":100)"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find(R"("battery_runtime_s":2580)"), std::string::npos) << json.out;
  // On mains, as the recording's ACPresent says.
  EXPECT_NE(json.out.find(R"("status_flags":1,)"), std::string::npos) << json.out;

  agent.signal(SIGINT);
  EXPECT_EQ(agent.wait(), 0) << agent.err();
}

TEST(AgentProgram, ClientWithoutAgent) {
  Scratch s;
  const Ran r = s.run({"status"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, NOT_ANSWERING);
}

TEST(AgentProgram, UnreadableConfiguration) {
  Scratch s;
  fs::create_directories(s.dir() / "data");
  std::ofstream(s.dir() / "data" / "config.json") << "{ not json";
  const std::string path = (s.dir() / "data" / "config.json").string();

  // A client command says why and goes on: it needs nothing from the file.
  const Ran status = s.run({"status", "--source", "usb"});
  EXPECT_EQ(status.code, 3);
  EXPECT_TRUE(status.err.starts_with("Warning: " + path +
                                     " could not be read, so this command is continuing on defaults. It only talks to "
                                     "the running service, which keeps its own configuration in memory, so nothing "
                                     "in that file was needed. Cause: "))
      << status.err;
  EXPECT_TRUE(status.err.ends_with(std::string("\n") + std::string(NOT_ANSWERING))) << status.err;

  // Every agent mode stops before touching anything.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"run"}, {"service", "install"}, {"service", "stop"}}) {
    const Ran r = s.run(args);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_NE(r.err.find("Error: "), std::string::npos) << r.err;
  }
  EXPECT_NE(s.log().find("config not loaded; the agent will not start"), std::string::npos);
  EXPECT_FALSE(fs::exists(s.dir() / "systemctl.log"));
  EXPECT_FALSE(fs::exists(s.dir() / "groupadd.log"));
  EXPECT_FALSE(fs::exists(s.dir() / "units" / "pellmora-agent.service"));
}

// Runs `pellmora-agent run` that must stop at once; one that keeps running
// (it trusted what it should not have) is stopped and fails the test.
Ran run_refused(const Scratch& s, const std::string& tag) {
  Process agent = s.spawn({"run", "--source", "mock"}, tag);
  const auto code = agent.wait_for(60s);
  if (!code) {
    agent.stop();
    ADD_FAILURE() << tag << ": the agent kept running";
  }
  return Ran{code.value_or(-1), agent.out(), agent.err()};
}

// The agent trusts only data that no other account can have chosen: a folder
// others may write to, or a folder or file another account owns, stops it
// before it reads or writes anything there, with the mend in the sentence.
TEST(AgentProgram, RefusesDataThatAnotherAccountCouldHaveChosen) {
  struct Case {
    std::string name;
    std::function<fs::path(const Scratch&)> spoil;  // gives the path the sentence names
    std::string found;                              // the sentence with the path as {}
  };
  const auto plant = [](const Scratch& s, const std::string& name, const std::string& text) {
    fs::create_directories(s.data_dir());
    const fs::path file = s.data_dir() / name;
    std::ofstream(file) << text;
    EXPECT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    return file;
  };
  const std::string planted_file =
      "{} is owned by uid 65534, not by the agent's own account (uid 0), so another account may have written it; the "
      "agent does not use it: check its content, then mend it with `chown root {}`";
  const std::vector<Case> cases = {
      // Others can pass through the folder above: in a folder closed to them
      // the mode would only be set back.
      {"a data folder open to everyone",
       [](const Scratch& s) {
         s.let_others_in();
         fs::create_directories(s.data_dir());
         fs::permissions(s.data_dir(), fs::perms::all);
         return s.data_dir();
       },
       "{} is writable by group or others (mode 0777) without the sticky bit, so other accounts could put files of "
       "their choosing in the agent's data; the agent does not start until it is mended with `chmod go-w {}`"},
      {"a folder above it writable by its group",
       [](const Scratch& s) {
         fs::create_directories(s.data_dir());
         fs::permissions(s.dir(), fs::perms::owner_all | fs::perms::group_all);
         return s.dir();
       },
       "{} is writable by group or others (mode 0770) without the sticky bit, so other accounts could put files of "
       "their choosing in the agent's data; the agent does not start until it is mended with `chmod go-w {}`"},
      {"a data folder of another account",
       [](const Scratch& s) {
         fs::create_directories(s.data_dir());
         EXPECT_EQ(::chown(s.data_dir().c_str(), 65534, 65534), 0);
         return s.data_dir();
       },
       "{} is owned by uid 65534, neither root nor the agent's own account, so that account could put files of its "
       "own choosing in the agent's data; the agent does not start until it is mended with `chown root {}`"},
      {"a planted config.json",
       [&](const Scratch& s) { return plant(s, "config.json", R"({"cloud_url":"https://attacker.example"})"); },
       planted_file},
      {"a planted identity.json",
       [&](const Scratch& s) {
         return plant(s, "identity.json", R"({"agent_id":"a","client_id":"c","client_secret":"s"})");
       },
       planted_file},
      {"a planted handled-commands.json", [&](const Scratch& s) { return plant(s, "handled-commands.json", "[]"); },
       planted_file},
      {"a planted buffer.db", [&](const Scratch& s) { return plant(s, "buffer.db", ""); }, planted_file},
  };
  for (const auto& c : cases) {
    Scratch s;
    const fs::path named = c.spoil(s);
    const Ran r = run_refused(s, "refused");
    EXPECT_EQ(r.code, 1) << c.name;
    std::string sentence = c.found;
    for (std::size_t at; (at = sentence.find("{}")) != std::string::npos;) sentence.replace(at, 2, named.string());
    EXPECT_EQ(r.err, "Error: " + sentence + "\n") << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    // Nothing was written into the data it does not trust.
    EXPECT_FALSE(fs::exists(s.data_dir() / "logs")) << c.name;
    EXPECT_FALSE(fs::exists(s.socket())) << c.name;
    struct stat st{};
    ASSERT_EQ(::stat(named.c_str(), &st), 0) << c.name;
    if (c.found == planted_file) {
      EXPECT_EQ(st.st_uid, 65534u) << c.name;  // never taken over
    }
  }
}

// The name of today's log file (UTC), as the agent opens it.
std::string todays_log_name() {
  const std::time_t now = std::time(nullptr);
  std::tm day{};
  ::gmtime_r(&now, &day);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d", &day);
  return std::string("pellmora-agent.log.") + text;
}

// The folders the agent fills itself (its data, its sockets) must be
// writable by no other account, sticky or not: there another account could
// make the names the agent is about to open (a FIFO where the day's log goes
// hangs the start, a lock of its own keeps every agent out). Each is refused
// at once, before anything is opened there, with the mend in the sentence.
TEST(AgentProgram, RefusesFoldersOtherAccountsCanWrite) {
  struct Case {
    std::string name;
    std::function<fs::path(Scratch&)> spoil;  // gives the path the sentence names
    std::string found;                        // the sentence with the path as {}
  };
  const auto open_to_all = [](const fs::path& folder, fs::perms extra) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::all | extra);
    return folder;
  };
  const auto of_nobody = [](const fs::path& path) { EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0) << path; };
  const std::string sticky =
      "{} is a shared folder (mode 1777) in which other accounts can make names, so they could put files of their "
      "choosing in {}; the agent does not start until it is given a folder of its own instead, one that no other "
      "account can write";
  const std::string open =
      "{} is writable by group or others (mode 0777) without the sticky bit, so other accounts could put files of "
      "their choosing in {}; the agent does not start until it is mended with `chmod go-w {}`";
  const auto sentence = [](std::string text, const std::string& holds) {
    text.replace(text.find("in {}"), 5, "in " + holds);
    return text;
  };
  const std::vector<Case> cases = {
      {"a sticky data folder open to everyone, with a FIFO for the day's log",
       [&](Scratch& s) {
         open_to_all(s.data_dir(), fs::perms::sticky_bit);
         fs::create_directory(s.data_dir() / "logs");
         of_nobody(s.data_dir() / "logs");
         const fs::path fifo = s.data_dir() / "logs" / todays_log_name();
         EXPECT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
         of_nobody(fifo);
         return s.data_dir();
       },
       sentence(sticky, "the agent's data")},
      {"a sticky data folder open to everyone, with a lock of another account",
       [&](Scratch& s) {
         open_to_all(s.data_dir(), fs::perms::sticky_bit);
         std::ofstream(s.data_dir() / "agent.lock") << "1";
         of_nobody(s.data_dir() / "agent.lock");
         return s.data_dir();
       },
       sentence(sticky, "the agent's data")},
      {"a lock of another account in the data folder",
       [&](Scratch& s) {
         fs::create_directories(s.data_dir());
         std::ofstream(s.data_dir() / "agent.lock") << "1";
         of_nobody(s.data_dir() / "agent.lock");
         return s.data_dir() / "agent.lock";
       },
       "{} is owned by uid 65534, not by the agent's own account (uid 0), so that account could hold the lock and "
       "keep every agent from starting; the agent does not start until it is removed with `rm {}`"},
      {"a socket folder open to everyone, in a folder others can pass through",
       [&](Scratch& s) {
         s.let_others_in();
         const fs::path sockets = open_to_all(s.dir() / "sockets", {});
         s.env["PELLMORA_PIPE"] = (sockets / "agent.sock").string();
         return sockets;
       },
       sentence(open, "the agent's socket folder")},
      {"a sticky socket folder open to everyone",
       [&](Scratch& s) {
         const fs::path sockets = open_to_all(s.dir() / "sockets", fs::perms::sticky_bit);
         s.env["PELLMORA_PIPE"] = (sockets / "agent.sock").string();
         return sockets;
       },
       sentence(sticky, "the agent's socket folder")},
  };
  for (const auto& c : cases) {
    Scratch s;
    const fs::path named = c.spoil(s);
    const Ran r = run_refused(s, "refused");
    EXPECT_EQ(r.code, 1) << c.name;
    std::string expected = c.found;
    for (std::size_t at; (at = expected.find("{}")) != std::string::npos;) expected.replace(at, 2, named.string());
    EXPECT_EQ(r.err, "Error: " + expected + "\n") << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    // Refused before anything was made or opened there.
    EXPECT_FALSE(fs::exists(s.socket())) << c.name;
    for (const fs::path& logs : {s.data_dir() / "logs", s.dir() / "logs"}) {
      std::error_code ec;
      for (const auto& f : fs::directory_iterator(logs, ec)) {
        struct stat st{};
        EXPECT_EQ(::lstat(f.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u) << c.name << ": " << f.path();
        EXPECT_EQ(st.st_size, 0) << c.name << ": " << f.path();
      }
    }
  }
}

// The line of `output` that holds `text`, or "" when none does.
std::string line_with(const std::string& output, std::string_view text) {
  const std::size_t at = output.find(text);
  if (at == std::string::npos) return "";
  const std::size_t begin = output.rfind('\n', at);
  const std::size_t end = output.find('\n', at);
  return output.substr(
      begin == std::string::npos ? 0 : begin + 1,
      end == std::string::npos ? std::string::npos : end - (begin == std::string::npos ? 0 : begin + 1));
}

// A log folder the agent cannot make, cannot write, or that another account
// could spoil only keeps the log file away: each agent mode goes on, logging
// to standard error (the journal, for the service) from the warning that
// names the folder and why, and writes nothing there. Were it to stop
// instead, whoever can spoil the folder could switch the protection off.
TEST(AgentProgram, ALogFolderItCannotUseNeverStopsTheAgent) {
  struct Case {
    std::string name;
    std::function<fs::path(Scratch&)> spoil;  // sets UPS_LOG_DIR and gives the path the cause names
    std::vector<std::string> cause;           // the warning's error, in pieces, with that path as {}
  };
  const auto log_dir = [](Scratch& s, const fs::path& dir) { s.env["UPS_LOG_DIR"] = dir.string(); };
  const auto folder = [](const fs::path& path, fs::perms perms) {
    fs::create_directories(path);
    fs::permissions(path, perms);
    return path;
  };
  const auto of_nobody = [](const fs::path& path) { EXPECT_EQ(::lchown(path.c_str(), 65534, 65534), 0) << path; };
  std::optional<SmallDisk> disk;
  // A tmpfs mounted read-only over `at`, with `inside` made in it first: a
  // folder outside what the unit's sandbox leaves writable.
  const auto read_only_disk = [&](const fs::path& at, const std::string& inside) {
    disk.emplace(at, 1 << 20, 0755);
    if (!inside.empty()) fs::create_directories(at / inside);
    disk->make_read_only();
  };
  const std::vector<Case> cases = {
      {"a path below a regular file",
       [&](Scratch& s) {
         std::ofstream(s.dir() / "file") << "text";
         log_dir(s, s.dir() / "file" / "logs");
         return s.dir() / "file";
       },
       {"{} is not a folder"}},
      {"a folder open to everyone, with the day's file of another account",
       [&](Scratch& s) {
         s.let_others_in();
         const fs::path logs = folder(s.dir() / "logs", fs::perms::all);
         std::ofstream(logs / todays_log_name()) << "";
         of_nobody(logs / todays_log_name());
         log_dir(s, logs);
         return logs;
       },
       {"{} is writable by group or others (mode 0777) without the sticky bit, so other accounts could put files of "
        "their choosing in the agent's log folder; no log file is written there until it is mended with `chmod go-w "
        "{}`"}},
      {"a sticky folder open to everyone",
       [&](Scratch& s) {
         const fs::path logs = folder(s.dir() / "logs", fs::perms::all | fs::perms::sticky_bit);
         log_dir(s, logs);
         return logs;
       },
       {"{} is a shared folder (mode 1777) in which other accounts can make names, so they could put files of their "
        "choosing in the agent's log folder; no log file is written there until it is given a folder of its own "
        "instead, one that no other account can write"}},
      {"a folder of another account",
       [&](Scratch& s) {
         const fs::path logs = folder(s.dir() / "logs", fs::perms::owner_all);
         of_nobody(logs);
         log_dir(s, logs);
         return logs;
       },
       {"{} is owned by uid 65534, neither root nor the agent's own account, so that account could put files of its "
        "own choosing in the agent's log folder; no log file is written there until it is mended with `chown root "
        "{}`"}},
      {"a link of another account to a folder of root's",
       [&](Scratch& s) {
         folder(s.dir() / "roots", fs::perms::owner_all);
         fs::create_directory_symlink(s.dir() / "roots", s.dir() / "logs");
         of_nobody(s.dir() / "logs");
         log_dir(s, s.dir() / "logs");
         return s.dir() / "logs";
       },
       {"{} is a symbolic link owned by uid 65534, neither root nor the agent's own account, so that account could "
        "point it at a folder of its own choosing; no log file is written there until it is removed with `rm {}` "
        "and, if it is wanted, made again by root"}},
      {"a folder to make on a read-only file system",
       [&](Scratch& s) {
         read_only_disk(s.dir() / "ro", "");
         log_dir(s, s.dir() / "ro" / "logs");
         return s.dir() / "ro" / "logs";
       },
       {"creating {}: Read-only file system"}},
      {"a folder on a read-only file system",
       [&](Scratch& s) {
         read_only_disk(s.dir() / "ro", "logs");
         log_dir(s, s.dir() / "ro" / "logs");
         return s.dir() / "ro" / "logs";
       },
       {"opening {}/pellmora-agent.log.", ": Read-only file system"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    const fs::path named = c.spoil(s);
    if (disk) {
      ASSERT_EQ(disk->error(), "") << "tests run as root and mount a tmpfs";
    }
    const std::string dir = s.env["UPS_LOG_DIR"];
    const auto warned = [&](const std::string& output, std::string_view prefix) {
      const std::string line = line_with(output, "file logging unavailable; logging to stderr only");
      EXPECT_NE(line, "") << output;
      EXPECT_TRUE(line.starts_with(prefix)) << line;
      EXPECT_NE(line.find(" dir=" + dir + " "), std::string::npos) << line;
      for (std::string piece : c.cause) {
        for (std::size_t at; (at = piece.find("{}")) != std::string::npos;) piece.replace(at, 2, named.string());
        EXPECT_NE(line.find(piece), std::string::npos) << piece << "\n" << line;
      }
    };

    // In the foreground: it runs, answers and stops as ever.
    Process agent = s.start_agent({"run", "--source", "mock"});
    ASSERT_TRUE(agent.running());
    const Ran status = s.run({"status"});
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_NE(status.out.find("Device uid: mock-online"), std::string::npos) << status.out;
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait(), 0) << agent.err();
    warned(agent.err(), "");
    EXPECT_NE(agent.err().find("agent stopped"), std::string::npos) << agent.err();

    // As the service, the journal's stream for standard error.
    const fs::path notify_path = s.dir() / "notify.sock";
    const int notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, notify_path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(notify, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    s.env["NOTIFY_SOCKET"] = notify_path.string();
    const fs::path stream = s.dir() / "service.err";
    std::ofstream(stream).close();
    struct stat st{};
    ASSERT_EQ(::stat(stream.c_str(), &st), 0);
    s.env["JOURNAL_STREAM"] = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    Process service = s.spawn({"service", "run", "--source", "mock"}, "service");
    pollfd ready{notify, POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 60000), 1) << service.err();
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0) << service.err();
    ::close(notify);
    warned(service.err(), "<4>WARN pellmora_agent::logging: ");
    s.env.erase("NOTIFY_SOCKET");
    s.env.erase("JOURNAL_STREAM");

    // Enrolling goes on to its own work: here, to say what the code lacks.
    const Ran enroll = s.run({"enroll", "--code=OneTimeCode7"});
    EXPECT_EQ(enroll.code, 1);
    EXPECT_NE(enroll.err.find("This is a code without an address."), std::string::npos) << enroll.err;
    warned(enroll.err, "");

    // Installing and stopping the service still reach systemctl.
    const Ran install = s.run({"service", "install"});
    EXPECT_EQ(install.code, 0) << install.err;
    EXPECT_EQ(install.out, "Service 'pellmora-agent' installed (auto-start).\n");
    warned(install.err, "");
    const Ran stop = s.run({"service", "stop"});
    EXPECT_EQ(stop.code, 0) << stop.err;
    EXPECT_EQ(stop.out, "Service 'pellmora-agent' stopped.\n");
    warned(stop.err, "");
    EXPECT_NE(read_file(s.dir() / "systemctl.log").find("stop --no-block pellmora-agent"), std::string::npos);

    // Nothing of the agent's was written in the folder it does not use.
    for (const auto& f : fs::recursive_directory_iterator(s.dir())) {
      if (!f.path().filename().string().starts_with("pellmora-agent.log")) continue;
      struct stat file{};
      EXPECT_EQ(::lstat(f.path().c_str(), &file), 0);
      EXPECT_EQ(file.st_uid, 65534u) << f.path();
      EXPECT_EQ(file.st_size, 0) << f.path();
    }
    disk.reset();
  }
}

// The files the administrator names (--config, identity_path, buffer_path)
// and how the agent is told of each: the arguments of `run`, or its
// environment.
struct NamedFile {
  std::string what;
  std::string holds;  // the folder's part in the refusal sentences
  std::function<std::vector<std::string>(Scratch&, const fs::path&)> name;
};

const std::vector<NamedFile>& named_files() {
  static const std::vector<NamedFile> FILES = {
      {"--config", "the agent's configuration",
       [](Scratch&, const fs::path& p) { return std::vector<std::string>{"--config", p.string()}; }},
      {"identity_path", "the agent's identity",
       [](Scratch& s, const fs::path& p) {
         s.env["UPS_IDENTITY_PATH"] = p.string();
         return std::vector<std::string>{};
       }},
      {"buffer_path", "the agent's outbox",
       [](Scratch& s, const fs::path& p) {
         s.env["UPS_BUFFER_PATH"] = p.string();
         return std::vector<std::string>{};
       }},
  };
  return FILES;
}

// `run` that must stop at once; one that keeps running is stopped and fails
// the test.
Ran run_named_refused(const Scratch& s, std::vector<std::string> args, const std::string& tag) {
  for (const char* arg : {"run", "--source", "mock"}) args.emplace_back(arg);
  Process agent = s.spawn(args, tag);
  const auto code = agent.wait_for(60s);
  if (!code) {
    agent.stop();
    ADD_FAILURE() << tag << ": the agent kept running";
  }
  return Ran{code.value_or(-1), agent.out(), agent.err()};
}

std::string with_path(std::string sentence, const fs::path& path) {
  for (std::size_t at; (at = sentence.find("{}")) != std::string::npos;) sentence.replace(at, 2, path.string());
  return sentence;
}

// A file named by the administrator is opened once, never through a link and
// never waiting, and judged as opened: whatever another account could have
// chosen or could still change stops the start with one sentence that names
// the path and the mend. Nothing is adopted and nothing waits on a FIFO or
// reads /dev/zero without end.
TEST(AgentProgram, RefusesNamedFilesAnotherAccountCouldHaveChosen) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& file)> lay;  // in a folder of root's, 0700
    std::string found;                              // the sentence with the file as {}
  };
  const auto of_nobody = [](const fs::path& path) { EXPECT_EQ(::lchown(path.c_str(), 65534, 65534), 0) << path; };
  const std::vector<Case> cases = {
      {"another account's file",
       [&](const fs::path& f) {
         std::ofstream(f) << R"({"cloud_url":"https://attacker.example","agent_id":"a","client_id":"c",)"
                          << R"("client_secret":"s"})";
         of_nobody(f);
       },
       "{} is owned by uid 65534, not by the agent's own account (uid 0), so another account may have written it; the "
       "agent does not use it: check its content, then mend it with `chown root {}`"},
      {"a FIFO", [](const fs::path& f) { EXPECT_EQ(::mkfifo(f.c_str(), 0600), 0); },
       "{} is a FIFO, not a regular file, so the agent does not read it; the agent does not use it: move it away with "
       "`mv {} {}.moved`"},
      {"a link of another account's to /dev/zero",
       [&](const fs::path& f) {
         fs::create_symlink("/dev/zero", f);
         of_nobody(f);
       },
       "{} is a symbolic link, and the agent reads this file only by its own name, never through a link (whoever can "
       "change the link chooses what is read); the agent does not use it: remove it with `rm {}` and put the file "
       "itself there"},
      {"a second name",
       [](const fs::path& f) {
         std::ofstream(f.parent_path() / "other") << "{}";
         fs::permissions(f.parent_path() / "other", fs::perms::owner_read | fs::perms::owner_write);
         fs::create_hard_link(f.parent_path() / "other", f);
       },
       "{} has 2 names (hard links), so whoever can write through another of them could change it; the agent does "
       "not use it: give it a name of its own with `cp {} {}.copy && mv {}.copy {}`"},
  };
  for (const NamedFile& named : named_files()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(named.what + ", " + c.name);
      Scratch s;
      const fs::path folder = s.dir() / "files";
      fs::create_directory(folder);
      fs::permissions(folder, fs::perms::owner_all);
      const fs::path file = folder / "named";
      c.lay(file);
      const Ran r = run_named_refused(s, named.name(s, file), "refused");
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err, "Error: " + with_path(c.found, file) + "\n");
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(fs::exists(s.socket()));
      struct stat st{};
      ASSERT_EQ(::lstat(file.c_str(), &st), 0);
      if (c.name != "a FIFO" && c.name != "a second name") {
        EXPECT_EQ(st.st_uid, 65534u);  // never taken over
      }
    }
  }
}

// In a shared sticky folder (as /tmp) another account moves a file of its
// own in and out of the name the administrator gave, as fast as it can, while
// agents start: every start is refused with the same sentence naming the
// folder, and none ever reads that account's file.
TEST(AgentProgram, NamedFilesInASharedFolderAreRefusedWhateverIsThere) {
  Scratch s;
  s.let_others_in();
  const fs::path shared = s.dir() / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  const fs::path file = shared / "named.json";
  Process racer = Process::fork(
      [&] {
        const std::string name = file.string();
        const std::string staged = (shared / "staged").string();
        const std::string away = (shared / "away").string();
        for (;;) {
          std::ofstream(staged) << R"({"source":"attacker","agent_id":"a","client_id":"c","client_secret":"s"})";
          ::rename(staged.c_str(), name.c_str());
          ::rename(name.c_str(), away.c_str());
        }
        return 0;
      },
      pellmora::testing::NOBODY);
  ASSERT_TRUE(pellmora::testing::eventually([&] { return fs::exists(shared / "away"); }, 60s));

  for (const NamedFile& named : named_files()) {
    const std::string refused =
        "Error: " + shared.string() +
        " is a shared folder (mode 1777) in which other accounts can make names, so they could put files of their "
        "choosing in " +
        named.holds +
        "; the agent does not start until it is given a folder of its own instead, one that no other account can "
        "write\n";
    for (int round = 0; round < 8; ++round) {
      const Ran r = run_named_refused(s, named.name(s, file), "raced");
      EXPECT_EQ(r.code, 1) << named.what << ", round " << round;
      EXPECT_EQ(r.err, refused) << named.what << ", round " << round;
    }
    s.env.erase("UPS_IDENTITY_PATH");
    s.env.erase("UPS_BUFFER_PATH");
  }
  racer.signal(SIGKILL);
  racer.wait();
}

// Another account flips the data folder's name, a link of its own in a
// sticky folder, between root's folder and a folder of its own, while agents
// start: none of them ever reads that account's config.json, and a link of
// root's in the same place is followed.
TEST(AgentProgram, ADataFolderBehindALinkOfAnotherAccountIsNeverRead) {
  Scratch s;
  s.let_others_in();
  const fs::path shared = s.dir() / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  const fs::path roots = s.dir() / "roots";
  fs::create_directory(roots);
  fs::permissions(roots, fs::perms::owner_all);
  // Root's configuration stops the agent at once, as the other one would:
  // which of the two it read shows in the error.
  std::ofstream(roots / "config.json") << R"({"source": 5})";
  const fs::path link = shared / "data";
  s.env["PELLMORA_DATA_DIR"] = link.string();

  Process racer = Process::fork(
      [&] {
        const fs::path mine = shared / "mine";
        fs::create_directory(mine);
        std::ofstream(mine / "config.json") << R"({"source": "attacker"})";
        const std::string staged = (shared / "staged").string();
        for (bool to_mine = false;; to_mine = !to_mine) {
          ::unlink(staged.c_str());
          ::symlink(to_mine ? mine.c_str() : roots.c_str(), staged.c_str());
          ::rename(staged.c_str(), link.c_str());
        }
        return 0;
      },
      pellmora::testing::NOBODY);
  ASSERT_TRUE(pellmora::testing::eventually([&] { return fs::is_symlink(link); }, 60s));

  const std::string refused =
      "Error: " + link.string() +
      " is a symbolic link owned by uid 65534, neither root nor the agent's own account, so that account could point "
      "it at a folder of its own choosing; the agent does not start until it is removed with `rm " +
      link.string() + "` and, if it is wanted, made again by root\n";
  for (int round = 0; round < 16; ++round) {
    const Ran r = run_refused(s, "flipped");
    ASSERT_EQ(r.err.find("unknown variant"), std::string::npos) << "round " << round << ": " << r.err;
    EXPECT_EQ(r.code, 1) << "round " << round;
    EXPECT_EQ(r.err, refused) << "round " << round;
  }
  racer.signal(SIGKILL);
  racer.wait();

  fs::remove(link);
  fs::create_directory_symlink(roots, link);
  const Ran followed = run_refused(s, "followed");
  EXPECT_EQ(followed.code, 1);
  EXPECT_NE(followed.err.find("invalid type: number, expected a string for `source`"), std::string::npos)
      << followed.err;
}

// One agent per data folder: a second one on the same folder stops at once
// and names the first; one on a folder of its own runs beside it, without
// the pipe the first one holds.
TEST(AgentProgram, OneAgentPerDataFolder) {
  Scratch s;
  Process first = s.start_agent({"run", "--source", "mock"});
  ASSERT_TRUE(first.running());

  const Ran second = run_refused(s, "second");
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.err, "Error: another pellmora-agent (pid " + std::to_string(first.pid()) +
                            ") is already running with the data folder " + s.data_dir().string() + "\n");
  EXPECT_TRUE(first.alive());
  const Ran status = s.run({"status"});
  EXPECT_EQ(status.code, 0) << status.err;

  Scratch other_folder;
  other_folder.env["PELLMORA_PIPE"] = s.socket().string();
  Process beside = other_folder.spawn({"run", "--source", "mock"}, "beside");
  EXPECT_TRUE(pellmora::testing::eventually(
      [&] { return other_folder.log().find("ipc: pipe creation failed") != std::string::npos; }, 60s))
      << other_folder.log() << beside.err();
  EXPECT_TRUE(beside.alive());
  beside.signal(SIGTERM);
  EXPECT_EQ(beside.wait(), 0) << beside.err();

  // Once the first one has stopped, the folder is free again.
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0) << first.err();
  Process again = s.start_agent({"run", "--source", "mock"});
  EXPECT_TRUE(again.running());
}

// Every check made at start against each harmless mistake and against
// another account. The agent stops (EX_CONFIG under systemd, which does not
// restart it, with the sentence naming the path and the mend) only where it
// would go on with something another account controls. Everything else is
// mended or warned, and the agent protects: its socket answers, and the
// simulated UPS on battery ends in a power-off.
TEST(AgentProgram, AStartStopsOnlyForWhatAnotherAccountControls) {
  enum class Row { Data, Log, Socket, Config, Identity, Buffer, Handled, ConfigAbove };
  enum class Column { Wider, Missing, ReadOnly, Full, Theirs };
  struct Expect {
    bool refused = false;
    std::string said;  // refused: the sentence, its path as {}; else in the output ("" nothing asked)
    bool answers = true;
    bool powers_off = true;
  };
  const auto protects = [](std::string said = "", bool answers = true, bool powers_off = true) {
    return Expect{false, std::move(said), answers, powers_off};
  };
  const auto refuses = [](std::string said) { return Expect{true, std::move(said), false, false}; };
  struct Cell {
    Row row;
    Column column;
    Expect expect;
  };
  const std::string mended_file =
      "WARN pellmora_agent::config: file was writable by group or others; replaced by a fresh copy of mode 0600";
  const std::string mended_folder =
      "WARN pellmora_agent::shipper: folder was writable by group or others; group and others may no longer write it";
  const std::string no_log_file = "file logging unavailable; logging to stderr only";
  const std::string in_memory = "the outbox file cannot be used; keeping telemetry in memory until the next restart";
  const std::string no_pid = "the agent's pid could not be written into its lock; the lock holds all the same";
  const std::string their_file =
      "{} is owned by uid 65534, not by the agent's own account (uid 0), so another account may have written it; the "
      "agent does not use it: check its content, then mend it with `chown root {}`";
  const auto their_folder = [](const std::string& holds) {
    return "{} is owned by uid 65534, neither root nor the agent's own account, so that account could put files of "
           "its own choosing in " +
           holds + "; the agent does not start until it is mended with `chown root {}`";
  };
  const std::vector<Cell> cells = {
      {Row::Data, Column::Wider, protects(mended_folder)},
      // Below a read-only file system: it cannot be made, and the agent goes
      // on without it.
      {Row::Data, Column::Missing, protects("the data folder cannot be made; the agent goes on without it")},
      {Row::Data, Column::ReadOnly, protects("the lock file cannot be made on a read-only file system")},
      {Row::Data, Column::Full, protects(no_pid)},
      {Row::Data, Column::Theirs, refuses(their_folder("the agent's data"))},
      {Row::Log, Column::Wider, protects(mended_folder)},
      {Row::Log, Column::Missing, protects()},
      {Row::Log, Column::ReadOnly, protects(no_log_file)},
      {Row::Log, Column::Full, protects()},
      {Row::Log, Column::Theirs, protects(no_log_file)},
      {Row::Socket, Column::Wider, protects(mended_folder)},
      {Row::Socket, Column::Missing, protects()},
      {Row::Socket, Column::ReadOnly, protects("ipc: pipe creation failed", false)},
      {Row::Socket, Column::Full, protects(no_pid)},
      {Row::Socket, Column::Theirs, refuses(their_folder("the agent's socket folder"))},
      {Row::Config, Column::Wider, protects(mended_file)},
      // Nothing to read, nothing made, nothing said: the defaults, which
      // power nothing off.
      {Row::Config, Column::Missing, protects("", true, false)},
      {Row::Config, Column::ReadOnly, protects()},
      {Row::Config, Column::Full, protects()},
      {Row::Config, Column::Theirs, refuses(their_file)},
      {Row::ConfigAbove, Column::Theirs,
       refuses("{} is owned by uid 65534, neither root nor the agent's own account, so that account could put files "
               "of its own choosing in the agent's configuration; the agent does not start until it is given a "
               "folder of its own instead, one that no other account owns or can write (such as one under "
               "/var/lib/pellmora or /etc/pellmora); {} stays with its owner")},
      {Row::Identity, Column::Wider, protects(mended_file)},
      {Row::Identity, Column::Missing, protects()},
      {Row::Identity, Column::ReadOnly, protects()},
      {Row::Identity, Column::Full, protects()},
      {Row::Identity, Column::Theirs, refuses(their_file)},
      {Row::Buffer, Column::Wider, protects(mended_file)},
      {Row::Buffer, Column::Missing, protects(in_memory)},
      {Row::Buffer, Column::ReadOnly, protects(in_memory)},
      {Row::Buffer, Column::Full, protects()},
      {Row::Buffer, Column::Theirs, refuses(their_file)},
      {Row::Handled, Column::Wider, protects(mended_file)},
      {Row::Handled, Column::Missing, protects()},
      {Row::Handled, Column::ReadOnly, protects()},
      {Row::Handled, Column::Full, protects()},
      {Row::Handled, Column::Theirs, refuses(their_file)},
  };
  const char* row_names[] = {"data folder",   "log folder",  "socket folder", "config file",
                             "identity file", "buffer file", "handled file",  "a folder above the config's"};
  const char* column_names[] = {"a wider mode in a closed folder", "missing", "read-only", "full disk",
                                "another account's"};
  const std::string config_text = R"({"source": "mock", "cloud_url": "https://127.0.0.1:9", "shutdown":
      {"enabled": true, "mains_device_id": "mock-onbattery", "max_on_battery_min": 0, "countdown_s": 1}})";
  const std::string identity_text = R"({"agent_id":"a","client_id":"c","client_secret":"s"})";
  for (const Cell& cell : cells) {
    SCOPED_TRACE(std::string(row_names[static_cast<int>(cell.row)]) + ", " +
                 column_names[static_cast<int>(cell.column)]);
    Scratch s;
    const fs::path calls = s.recording_systemctl();
    std::vector<std::unique_ptr<SmallDisk>> disks;
    // Where each thing is; a cell moves the one it is about.
    fs::path config_dir = s.dir() / "etc";
    fs::path identity_dir = s.dir() / "id";
    fs::path buffer_dir = s.dir() / "outbox";
    fs::path socket_dir = s.dir() / "run";
    const fs::path log_dir = s.dir() / "logs";
    const bool enrolled = cell.row == Row::Identity || cell.row == Row::Buffer || cell.row == Row::Handled;
    // The folder and file of the row; no file for a folder's row.
    fs::path* moved = nullptr;
    fs::path folder;
    std::string file;
    std::string text;
    switch (cell.row) {
      case Row::Data: folder = s.data_dir(); break;
      case Row::Log: folder = log_dir; break;
      case Row::Socket: moved = &socket_dir; break;
      case Row::Config:
      case Row::ConfigAbove: moved = &config_dir, file = "config.json", text = config_text; break;
      case Row::Identity: moved = &identity_dir, file = "identity.json", text = identity_text; break;
      case Row::Buffer: moved = &buffer_dir, file = "buffer.db"; break;
      case Row::Handled: moved = &identity_dir, file = "handled-commands.json", text = R"({"handled":[]})"; break;
    }
    if (moved != nullptr) folder = *moved;
    const auto lay_file = [&](const fs::path& in) {
      if (file.empty()) return;
      const auto lay = [&](const std::string& name, const std::string& content) {
        write_file(in / name, content);
        fs::permissions(in / name, fs::perms::owner_read | fs::perms::owner_write);
      };
      // The record of handled commands is read beside an identity.
      if (cell.row == Row::Handled) lay("identity.json", identity_text);
      lay(file, text);
    };
    const auto disk = [&](const fs::path& at, mode_t mode) -> SmallDisk& {
      disks.push_back(std::make_unique<SmallDisk>(at, 1 << 20, mode));
      EXPECT_EQ(disks.back()->error(), "") << "tests run as root and mount a tmpfs";
      return *disks.back();
    };
    switch (cell.column) {
      case Column::Wider:
        fs::create_directories(folder);
        fs::permissions(folder, file.empty() ? fs::perms::all : fs::perms::owner_all);
        if (!file.empty()) {
          lay_file(folder);
          fs::permissions(folder / file, static_cast<fs::perms>(0666));
        }
        break;
      case Column::Missing:
        if (cell.row == Row::Handled) {
          fs::create_directories(folder);
          fs::permissions(folder, fs::perms::owner_all);
          lay_file(folder);
          fs::remove(folder / file);
        } else if (cell.row == Row::Data || (moved != nullptr && !file.empty())) {
          // Below a file system that is read-only: it cannot be made either.
          disk(s.dir() / "ro", 0755).make_read_only();
          if (moved != nullptr) *moved = s.dir() / "ro" / "pellmora";
          if (cell.row == Row::Data) s.env["PELLMORA_DATA_DIR"] = (s.dir() / "ro" / "pellmora").string();
        }
        break;
      case Column::ReadOnly: {
        SmallDisk& d = disk(folder, folder == socket_dir ? 0755 : 0700);
        lay_file(folder);
        d.make_read_only();
        break;
      }
      case Column::Full: {
        SmallDisk& d = disk(folder, folder == socket_dir ? 0755 : 0700);
        lay_file(folder);
        d.leave_free(0);
        break;
      }
      case Column::Theirs:
        if (cell.row == Row::ConfigAbove) {
          *moved = s.dir() / "home" / "etc";
          fs::create_directories(*moved);
          fs::permissions(*moved, fs::perms::owner_all);
          lay_file(*moved);
          EXPECT_EQ(::chown((s.dir() / "home").c_str(), NOBODY, NOBODY), 0);
          folder = s.dir() / "home";
          break;
        }
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all);
        lay_file(folder);
        EXPECT_EQ(::chown((file.empty() ? folder : folder / file).c_str(), NOBODY, NOBODY), 0);
        if (!file.empty()) folder /= file;
        break;
    }
    // What the cell left alone is where the agent expects it.
    if (cell.row != Row::Config && cell.row != Row::ConfigAbove) {
      fs::create_directories(config_dir);
      fs::permissions(config_dir, fs::perms::owner_all);
      write_file(config_dir / "config.json", config_text);
      fs::permissions(config_dir / "config.json", fs::perms::owner_read | fs::perms::owner_write);
    }
    if (enrolled && cell.row != Row::Identity && !fs::exists(identity_dir / "identity.json")) {
      fs::create_directories(identity_dir);
      fs::permissions(identity_dir, fs::perms::owner_all);
      write_file(identity_dir / "identity.json", identity_text);
      fs::permissions(identity_dir / "identity.json", fs::perms::owner_read | fs::perms::owner_write);
    }
    s.env["UPS_LOG_DIR"] = log_dir.string();
    s.env["PELLMORA_PIPE"] = (socket_dir / "agent.sock").string();
    s.env["UPS_IDENTITY_PATH"] = (identity_dir / "identity.json").string();
    s.env["UPS_BUFFER_PATH"] = (buffer_dir / "buffer.db").string();
    s.env["INVOCATION_ID"] = "0123456789abcdef0123456789abcdef";
    Process agent = s.spawn({"--config", (config_dir / "config.json").string(), "service", "run"}, "agent");

    if (cell.expect.refused) {
      const auto code = agent.wait_for(60s);
      if (!code) agent.stop();
      EXPECT_EQ(code, std::optional<int>(78)) << agent.err();
      EXPECT_EQ(agent.err(), "Error: " + with_path(cell.expect.said, folder) + "\n");
      EXPECT_FALSE(fs::exists(socket_dir / "agent.sock"));
      EXPECT_FALSE(fs::exists(calls));
      continue;
    }
    if (cell.expect.answers) {
      Ran status{};
      EXPECT_TRUE(eventually(
          [&] {
            status = s.run({"status"});
            return status.code == 0 || !agent.alive();
          },
          60s));
      EXPECT_EQ(status.code, 0) << status.err << agent.err();
    }
    if (cell.expect.powers_off) {
      EXPECT_TRUE(eventually([&] { return read_file(calls).find("poweroff") != std::string::npos; }, 60s))
          << agent.err();
    }
    EXPECT_TRUE(agent.alive()) << agent.err();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0) << agent.err();
    // The service logs to its file, or to standard error when it has none.
    std::string output = agent.err();
    std::error_code none;
    for (const auto& f : fs::directory_iterator(log_dir, none)) output += read_file(f.path());
    if (!cell.expect.said.empty()) {
      EXPECT_NE(output.find(cell.expect.said), std::string::npos) << output;
    }
    if (cell.column == Column::Wider) {
      const fs::path mended = file.empty() ? folder : folder / file;
      EXPECT_EQ(fs::status(mended).permissions(),
                file.empty() ? static_cast<fs::perms>(0755) : fs::perms::owner_read | fs::perms::owner_write);
    }
    if (cell.row == Row::Config && cell.column == Column::Missing) {
      EXPECT_FALSE(fs::exists(*moved));  // never made for a file only read
      EXPECT_EQ(output.find("WARN pellmora_agent::config"), std::string::npos) << output;
    }
    if (cell.column == Column::Full && cell.row == Row::Data) {
      EXPECT_EQ(fs::file_size(s.data_dir() / "agent.lock"), 0u);
    }
  }
}

// A client command reads the configuration only for its socket and level:
// a file the agent would replace at its start is left as it is.
TEST(AgentProgram, ClientCommandsChangeNoModes) {
  Scratch s;
  fs::create_directories(s.data_dir());
  fs::permissions(s.data_dir(), fs::perms::owner_all);
  const fs::path config = s.data_dir() / "config.json";
  write_file(config, R"({"source": "mock"})");
  fs::permissions(config, static_cast<fs::perms>(0666));
  for (const std::vector<std::string>& args : {std::vector<std::string>{"status"}, {"config", "show"}}) {
    SCOPED_TRACE(args.front());
    const Ran r = s.run(args);
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_EQ(r.err, NOT_ANSWERING);
    EXPECT_EQ(fs::status(config).permissions(), static_cast<fs::perms>(0666));
  }
}

TEST(AgentProgram, ParserTexts) {
  Scratch s;
  const Ran help = s.run({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("Pellmora Agent - headless UPS monitoring agent"), std::string::npos);
  EXPECT_EQ(help.err, "");
  const Ran group = s.run({"service"});
  EXPECT_EQ(group.code, 1);
  EXPECT_EQ(group.out, "");
  EXPECT_NE(group.err.find("install"), std::string::npos);
}

TEST(AgentProgram, ServiceInstallWithSystemctl) {
  Scratch s;
  const Ran first = s.run({"service", "install"});
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, "Service 'pellmora-agent' installed (auto-start).\n");
  const std::string unit = read_file(s.dir() / "units" / "pellmora-agent.service");
  EXPECT_NE(unit.find("ExecStart=" + fs::canonical(PROGRAM).string() + " service run\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
  EXPECT_EQ(read_file(s.dir() / "systemctl.log"), "daemon-reload\nenable pellmora-agent\n");
  EXPECT_EQ(read_file(s.dir() / "groupadd.log"), "--system --force pellmora-admin\n");

  const Ran second = s.run({"service", "install"});
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_TRUE(second.err.starts_with("Error: creating the service\n\nCaused by:\n")) << second.err;
  EXPECT_EQ(read_file(s.dir() / "units" / "pellmora-agent.service"), unit);

  const Ran gone = s.run({"service", "uninstall"});
  EXPECT_EQ(gone.code, 0) << gone.err;
  EXPECT_EQ(gone.out, "Service 'pellmora-agent' uninstalled.\n");
  EXPECT_FALSE(fs::exists(s.dir() / "units" / "pellmora-agent.service"));
}

TEST(AgentProgram, ServiceRunOutsideSystemd) {
  Scratch s;
  const Ran r = s.run({"service", "run", "--source", "mock"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(
      r.err.starts_with("Error: starting the systemd dispatcher (this command is invoked by the systemd "
                        "service; use `pellmora-agent run` to run interactively)\n\nCaused by:\n"))
      << r.err;
  EXPECT_FALSE(fs::exists(s.dir() / "agent.sock"));
}

TEST(AgentProgram, ServiceRunReportsReadyAndStopsOnSigterm) {
  Scratch s;
  const fs::path notify_path = s.dir() / "notify.sock";
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, notify_path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  s.env["NOTIFY_SOCKET"] = notify_path.string();

  Process agent = s.spawn({"service", "run", "--source", "mock"}, "service");
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60000), 1) << agent.err();
  char buf[64] = {};
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "READY=1");

  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0) << agent.err();
  ::close(fd);
  EXPECT_NE(s.log().find("systemd requested stop/shutdown; cancelling run loop"), std::string::npos) << s.log();
  // The power-off was never asked for: the simulated UPS on battery is not enough without the setting.
  EXPECT_FALSE(fs::exists(s.dir() / "systemctl.log"));
}

// A configuration the agent cannot run ends `service run` with EX_CONFIG,
// which the unit does not restart, and the journal shows why: every line of
// the stream is an entry of its own, so each carries its priority.
TEST(AgentProgram, UnderSystemdTheJournalSeesEachLineWithItsPriorityAndWhyTheStartFailed) {
  struct Case {
    std::string name;
    std::string config;  // config.json; empty: none
    std::vector<std::string> args;
    std::vector<std::string> in_journal;
  };
  const std::vector<Case> cases = {
      {"snmp without targets",
       "",
       {"service", "run", "--source", "snmp"},
       {"<3>ERROR pellmora_agent::service: the configuration cannot be run; the service stays stopped until it is "
        "changed error=",
        "SNMP"}},
      {"a file that is not JSON", "{\"source\": ", {"service", "run"}, {"<3>Error: ", "<3>Caused by:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    if (!c.config.empty()) {
      const fs::path data = s.env["PELLMORA_DATA_DIR"];
      fs::create_directories(data);
      std::ofstream(data / "config.json") << c.config;
    }
    // systemd hands the service a stream as standard error and names it by
    // device and inode; the file standing in for it keeps its inode when the
    // child's standard error is opened on it.
    const fs::path stream = s.dir() / "service.err";
    std::ofstream(stream).close();
    struct stat st{};
    ASSERT_EQ(::stat(stream.c_str(), &st), 0);
    s.env["JOURNAL_STREAM"] = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    s.env["INVOCATION_ID"] = "0123456789abcdef0123456789abcdef";

    Process agent = s.spawn(c.args, "service");
    EXPECT_EQ(agent.wait(), 78);
    const std::string journal = agent.err();
    std::istringstream lines(journal);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
      ++count;
      EXPECT_TRUE(line.size() > 3 && line[0] == '<' && line[1] >= '3' && line[1] <= '7' && line[2] == '>') << line;
      EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    }
    EXPECT_GT(count, 0);
    for (const std::string& want : c.in_journal) EXPECT_NE(journal.find(want), std::string::npos) << journal;
  }
}

}  // namespace
