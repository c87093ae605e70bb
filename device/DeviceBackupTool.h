#pragma once

// The device backup tool library: a platform piece of the Mac (its entry main_ takes an argument vector as the
// command-line tool would). There is no such library here, so this layer answers every call with "not available".
// Only enableOrDisableICloudBackup calls it, and nothing calls that.
int main_(void* context, int argc, const char** argv);
