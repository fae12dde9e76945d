#pragma once

namespace tolvera {

// Gives back what an idle process holds without needing it: the allocator's free memory, and the
// resident pages of read-only file mappings (program and library code and constants), which come
// back from the page cache when they are touched again; pages shared with another process stay.
// Linux only: the Linux shell calls it once its page is released, since most of the GUI
// libraries' code is idle for as long as the window stays hidden. On Windows the page's runtime
// is processes of its own, which end with the page, so the program has no such job there.
void trimIdleMemory();

}  // namespace tolvera
