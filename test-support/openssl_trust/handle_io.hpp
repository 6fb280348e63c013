#pragma once
// Given to the POSIX back end's signature check when it is built into a Windows program: its
// descriptor is then the file's Windows handle, read at an offset and sized through the
// handle itself, never reopened. (And the C runtime's name for timegm.)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

ssize_t kiv_handle_pread(int handle, void* out, size_t size, off_t offset);
int kiv_handle_fstat(int handle, struct stat* info);

#define pread kiv_handle_pread
#define fstat kiv_handle_fstat
#define timegm _mkgmtime
