#pragma once

#include <QString>

// What the user must do on the phone before restoring messages onto it: the
// two notes (Find My iPhone off, passcode off) with the guide link and the
// picture, as rich text beginning "Notes:".
QString transferNotesText();
