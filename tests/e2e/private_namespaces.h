#pragma once

// True when /var/log is a private, empty file system for these tests.
bool PrivateVarLog();
