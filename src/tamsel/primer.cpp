/*
 * Builds the one-time primer as a single string: a vmr-primer element holding the program's
 * version and an instructions element, which tells the model to ask with AskUserQuestion's two
 * fixed options, to reply on Yes with the five-step getting-started guide inside a fenced code
 * block, on Skip with one short sentence, and never to offer the primer again.
 */
#include "tamsel/primer.hpp"

#include "cli/command_tree.hpp"

namespace tamsel {

std::string build_primer_body() {
  return "<vmr-primer>\n"
         "  <version>" +
         std::string(cli::kProgramVersion) +
         "</version>\n"
         "  <instructions>\n"
         "The VMR plugin was just installed on this machine. This is a one-time primer prompt.\n"
         "\n"
         "Render an AskUserQuestion to the user with EXACTLY these two options (labels verbatim, "
         "do not paraphrase):\n"
         "  1. \"Yes\" \u2014 show the primer\n"
         "  2. \"Skip\" \u2014 skip the primer\n"
         "\n"
         "Question wording (verbatim): \"The VMR plugin is installed! Do you want a brief "
         "primer?\"\n"
         "\n"
         "If the user picks \"Yes\", reply in chat with EXACTLY the content below, inside a fenced "
         "``` code block to preserve monospace alignment. Do NOT paraphrase, do NOT add commentary "
         "before or after, do NOT renumber the steps, do NOT change the slash command names:\n"
         "\n"
         "--- VMR Getting Started ---\n"
         "1. Start a live agent: Call `/vmr:live` in any session\n"
         "2. `/clear` whenever you want: Your live agent will retain the important details across "
         "sessions.\n"
         "3. Capture context: if you want to make sure an agent remembers something, use "
         "`/vmr:commune`. This happens routinely in the background, too\n"
         "4. Message other agents: check availability with `/vmr:list`, and message with "
         "`/vmr:send`. Or simply have your live agent do it!\n"
         "5. End the session. You can call `/vmr:signoff` for a clean finish, or just close out. "
         "If your PC is running, the live agent's background \"psyche\" will capture everything from "
         "before the session ended\n"
         "\n"
         "If the user picks \"Skip\", reply with a single brief acknowledgment (one short "
         "sentence) and continue with whatever the user does next.\n"
         "\n"
         "Either way, do NOT re-prompt the primer in this or any future session \u2014 the primer "
         "is suppressed forever after this invocation.\n"
         "  </instructions>\n"
         "</vmr-primer>";
}

}  // namespace tamsel
