// The help texts of the server's options and the -h / --help output built from them.
#pragma once

#include <string>
#include <string_view>

namespace quorix {

enum class HelpForm : unsigned char {
  Short,  // -h
  Long,   // --help: options with a long text of their own print it instead
};

// The help text of an option by its long name (without "--"); empty for an unknown name.
std::string_view option_help(std::string_view long_name);
// The long text, which only --virtual-display has (two paragraphs); empty otherwise.
std::string_view option_long_help(std::string_view long_name);

// The whole help output: about text, usage line and every option that is not hidden, with its
// value name, text and default.
std::string render_help(std::string_view program, HelpForm form);

}  // namespace quorix
