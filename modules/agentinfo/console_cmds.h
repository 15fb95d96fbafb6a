// The seven console commands that read and write the agent's scalars. They
// go through the agent's own request routing (KXMibGet, KXMibSet), so every
// check of a SET applies to them too.
#ifndef AGENTINFO_CONSOLE_CMDS_H
#define AGENTINFO_CONSOLE_CMDS_H

namespace teagentmib {

void RegisterCommands();
void DeregisterCommands();

} // namespace teagentmib

#endif
