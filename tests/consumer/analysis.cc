/*
 * Parses a fixed argument list, then prints the step names and the parsed pseudo-experiment count;
 * any ParseArguments result but -1 ends it with exit code 1.
 */
#include <Options.h>
#include <Run.h>
#include <StepTable.h>

#include <iostream>
#include <sstream>

int main() {
  analysis::Options o;
  std::ostringstream out, err;
  if (analysis::ParseArguments({"--data", "data", "--pseudo", "3"}, o, out,
                               err) != -1) {
    std::cerr << err.str();
    return 1;
  }
  for (const std::string& s : analysis::StepNames()) std::cout << s << " ";
  std::cout << "- " << o.pseudo << " pseudo-experiments\n";
  return 0;
}
