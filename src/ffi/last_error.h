// The calling thread's last error text, read by the host with qel_last_error.
//
// Each thread's text lives in its record (thread_record.h), made on its
// first touch and freed when the thread ends, also when that first touch is
// itself in thread-exit code; texts set after that release, still in exit
// code, stay in thread-local storage (cut at 512 bytes). Never freed: a text
// first made in the last round of key destructors, and those of threads
// still running at dlclose. During
// process exit (atexit handlers, static destructors) the calls work as
// usual; once the library is being unloaded a thread without a text keeps
// none (its setters drop the text and it reads ""). Setters replace the
// whole text. Exhausted memory while storing a text ends the process.
#pragma once

#include <string>
#include <string_view>

#include "codec/utf8.h"

namespace quendrel::ffi {

// Makes the text empty, keeping its storage.
void clear_last_error();
// A text the caller composed from a format and values.
void set_last_error(std::string text);
// A fixed text, such as an unknown-handle text.
void set_last_error_text(std::string_view text);
// The text of a failed UTF-8 validation.
void set_last_error_utf8(const codec::Utf8Error& err);
// A copy of the calling thread's text; "" when it has none.
std::string last_error();

}  // namespace quendrel::ffi
