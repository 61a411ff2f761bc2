#pragma once

#include <QCoroTask>

// Runs a flow that nobody awaits; a failure it did not handle is logged, not lost silently.
void runDetached(QCoro::Task<> task, const char *what);
