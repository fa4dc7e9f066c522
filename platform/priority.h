// Work that must never hold back a scan's deep pass: the condition checks and the image tool
// they start. Such work runs behind the rest of the program, so the kernel gives it a core
// only when the deep pass and the interface leave one free, however many checks and decoder
// threads there are; on a machine with nothing else to do it still has every idle core.
#pragma once

namespace tsn {

// The nice value of background work. Far enough behind the program's own threads that a
// core shared with them is theirs nearly whole; not at the very bottom, so that checks still
// end on a machine kept busy by other programs.
inline constexpr int kBackgroundNice = 10;

// Puts the calling thread behind the rest of this program for the rest of its life, with
// every program it starts from now on: a lowered thread cannot be lifted again without
// rights this program does not have, so only threads that do nothing else call it. False
// when the kernel refused either step; the thread keeps whichever it allowed.
bool become_background_thread();

}  // namespace tsn
