// SPDX-License-Identifier: MIT
// Between inputs: state lasts the process, so each input starts from the
// token brought back through the API; a call that could lock the user PIN,
// which the API cannot undo, runs with the rest of its program in a child.
#pragma once

namespace harness {

// Brings the module back, through the API, to what it was at load: not
// initialised, no session, the PIN tries at 3 (a right PIN restores them),
// the operation state record all zero, the random sequence at a fixed seed.
void reset();

// The program's first state: uninitialised, initialised, a public session or
// a user session (when login works); the front opens `more` sessions besides.
// Its calls are held to their trace (`debug`: DEBUG is set) and, on the front,
// to the model, as a program's calls are.
void start(unsigned which, unsigned more, bool debug);

// A C_Login now may spend the user PIN's last try. Runs the rest of the
// program in a child; the parent waits for its verdict and ends the program.
// Returns true in the parent.
bool isolateLockout();

}  // namespace harness
