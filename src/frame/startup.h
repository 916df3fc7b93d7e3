// What the backend inherits from whoever started it, put right before it
// does anything else: the three standard descriptors, descriptor 0 as the
// channel, and descriptors nobody meant it to keep.
//
// A closed standard descriptor would be taken by the next descriptor the
// backend opens or receives, and its log lines or a peer's content would
// then go where the other was meant to. Descriptors a launcher leaks would
// stay open, unused, for the life of a confined process. Single-threaded;
// meant for start-up, before the log is opened and before confinement.
#pragma once

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no descriptor opened later can take their places. 0; -1 with errno when
// /dev/null cannot be opened, the closed ones then staying closed.
int startup_fill_std_fds();

// Why descriptor fd cannot be the channel, in words that complete "descriptor
// 0 is ..." ("closed", "a terminal", "a listening socket", ...), or null when
// it is a connected local stream socket. Looks at it without reading it.
const char *startup_channel_problem(int fd);

// Closes every descriptor above 2: with close_range() where the kernel has
// it, else those /proc lists, else every one below the descriptor limit.
void startup_close_inherited();
