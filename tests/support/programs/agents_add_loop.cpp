// Adds agents to agents.json in a loop until killed: the victim of the
// crash-safety test of the agent registry (the test SIGKILLs it at random
// moments and checks that agents.json stays readable). HOME chooses the data
// folder. Prints "ready" once the first agent is stored.
#include <cstdio>
#include <string>

#include "agents/registry.hpp"

int main() {
  using novra::agents::Agent;
  for (unsigned long i = 0;; ++i) {
    Agent a;
    a.id = "agent-" + std::to_string(i % 50);
    a.name = "Агент " + std::to_string(i) + std::string(200, 'x');
    a.connector.kind = "mock";
    auto r = novra::agents::add_agent(a);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return 1;
    }
    if (i == 0) {
      std::puts("ready");
      std::fflush(stdout);
    }
  }
}
