#include <cstdio>
#include <string>
#include <vector>

#include "arguments/upload_command.h"
#include "form/command_line.h"

int main(int argc, char** argv) {
  auto command = sheafline::build_upload_command();
  std::vector<std::string> args(argv + 1, argv + argc);
  sheafline::form::ParseOutcome outcome = sheafline::form::parse_command_line(*command, args);
  if (outcome.kind == sheafline::form::ParseOutcome::Kind::kHelpOrVersion) {
    std::fputs(outcome.text.c_str(), stdout);
    return 0;
  }
  std::fputs(command->help().c_str(), stdout);
  return 0;
}
