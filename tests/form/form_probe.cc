// A program built on the form generator's entry with a small definition, so
// that tests can run both of its runs as a real process. In the child run its
// job entry prints what it received and how the process stands; in the parent
// run FORM_PROBE_CLOSE_AFTER_MS closes the window after that many
// milliseconds.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <QApplication>
#include <QCoreApplication>
#include <QTimer>
#include <QWidget>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "form/command_line.h"
#include "form/entry.h"

namespace {

void close_windows_later() {
  const QByteArray delay = qgetenv("FORM_PROBE_CLOSE_AFTER_MS");
  if (delay.isEmpty()) return;
  QTimer::singleShot(delay.toInt(), [] {
    for (QWidget* window : QApplication::topLevelWidgets()) {
      if (!window->isVisible()) continue;
      std::printf("shown %s\n", window->windowTitle().toStdString().c_str());
      std::fflush(stdout);
      window->close();
    }
  });
}
Q_COREAPP_STARTUP_FUNCTION(close_windows_later)

int job(const sheafline::form::ParsedCommand& command) {
  const std::vector<std::string> tags =
      command.all_values("tag").value_or(std::vector<std::string>{});
  std::printf("job name=%s tags=%s\n", command.one_value("name").value_or("").c_str(),
              fmt::format("{}", fmt::join(tags, ",")).c_str());
  // NOLINTNEXTLINE(concurrency-mt-unsafe) the environment is written only before the job runs
  std::printf("marker %s\n", std::getenv("SHEAFLINE_CHILD_RUN") == nullptr ? "unset" : "set");
  std::printf("qt-application %s\n", QCoreApplication::instance() == nullptr ? "none" : "exists");
  return 7;
}

int probe(int argc, char** argv) {
  CLI::App definition("Probes the form generator", "probe");
  definition.set_version_flag("--version", "1.2.3");
  auto* name = definition.add_option("--name", "Who");
  sheafline::form::set_defaults(*name, {"world"});
  definition.add_option("--count", "How many")
      ->check(CLI::Validator(
          [](const std::string& value) {
            return value.find_first_not_of("0123456789") == std::string::npos
                       ? std::string()
                       : std::string("count must be a number");
          },
          "", "count"));
  definition.add_option("--tag", "Tags")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  const int status = sheafline::form::run_form_generator(argc, argv, definition, job);
  std::printf("returned %d\n", status);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return probe(argc, argv);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "form_probe: %s\n", failure.what());
  } catch (...) {
    std::fprintf(stderr, "form_probe: unknown failure\n");
  }
  return 1;
}
