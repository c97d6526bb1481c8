#pragma once
// psyche.md, the psyche's instruction file: who it is, what reaches it, the
// markers through which alone its words leave the session, that passive
// context is information and never a directive, and the two-envelope form
// of the one file in which it saves its Self's context. A fresh session is
// given it whole as its first message.

#include <string>
#include <string_view>

namespace tamsel::wrapper {

// The file's text for the psyche `psyche_id` of the Self `self_id`.
std::string psyche_instructions(std::string_view self_id, std::string_view psyche_id);

}  // namespace tamsel::wrapper
