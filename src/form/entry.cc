/*
 * Picks the child run or the form. In the form's own process it answers a help or version request
 * before any display is needed.
 */
#include "form/entry.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>

#include "form/form_window.h"

namespace sheafline::form {

int run_form_generator(int argc, char** argv, CLI::App& definition, const JobEntry& job_entry) {
  if (is_child_run()) return run_child_side(argc, argv, definition, job_entry);

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  if (!args.empty()) {
    ParseOutcome outcome = parse_command_line(definition, args);
    if (outcome.kind == ParseOutcome::Kind::kHelpOrVersion) {
      std::fputs(outcome.text.c_str(), stdout);
      std::fflush(stdout);
      return 0;
    }
  }

  {
    // QApplication keeps a reference to the count for its whole life.
    int app_argc = argc;
    QApplication app(app_argc, argv);
    auto window = std::make_unique<FormWindow>(definition, QCoreApplication::applicationFilePath());
    window->show();
    QApplication::exec();
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // By this point the block has destroyed the window, which stops any child, and then the
  // application. _Exit runs no destructors and does not flush stdio, so both streams are flushed
  // explicitly.
  std::_Exit(0);
}

}  // namespace sheafline::form
