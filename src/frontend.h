// Command-line front end of tarnelTool: the entry point and the command
// rows; its output goes through console.h.
#pragma once

// Writes the usage text to standard error.
void printUsage();
