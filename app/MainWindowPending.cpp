// Slots whose flows are not written yet: each does nothing until its flow
// is added in a file of its own beside MainWindow.cpp.
#include "app/MainWindow.h"

