// One console connection: the handshake, then lines to the agent and its
// output (with prompt markers) to the screen.
#ifndef AGENT_CONSOLE_CONSOLE_H
#define AGENT_CONSOLE_CONSOLE_H

#include <string>

namespace console {

struct ConsoleConfig {
    int sock = -1;               // the agent's call-back connection
    bool encrypt = false;        // demand an encrypted session
    bool useStashPassword = false;  // the agent is on loopback: try its temporary password
    int udpPort = 0;             // names the agent's process id record
    bool havePassword = false;   // -w
    std::string password;
    bool haveCommand = false;    // -c
    std::string command;
    bool inTty = false, outTty = false;
    unsigned char erase = 127;   // the terminal's erase character
};

// Runs the console connection to its end; returns the program's exit code.
// The socket stays open.
int RunConsole(ConsoleConfig& cfg);

// The agent's temporary console password, read through the process id
// record of its UDP port; empty when there is none.
std::string ReadStashPassword(int udpPort);

}  // namespace console

#endif
