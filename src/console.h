// The console output that every part of tarnelTool writes through.
//
// Everything the tool says goes to standard error, one formatted write per
// message; standard output is never used, and the exit status carries the
// outcome.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdio>

// Writes one message line to standard error. The message is always the
// argument and never the format, so percent signs pass unchanged.
//
// Defined inline so that the cipher operations library and the program share
// this one output step without the library having to carry main().
inline void printMessage(const QString &message)
{
    const QByteArray bytes = message.toLocal8Bit();
    std::fprintf(stderr, "%s\n", bytes.constData());
}
