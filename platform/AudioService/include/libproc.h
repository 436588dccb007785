#pragma once

// Process information: the BSD record of a process, here its parent. Simulated processes of the
// emulated machine answer from its description; any other pid answers from the kernel (/proc).

#include <stdint.h>
#include <sys/types.h>

#define PROC_PIDTBSDINFO 3
#define MAXCOMLEN 16

struct proc_bsdinfo {
  uint32_t pbi_flags;
  uint32_t pbi_status;
  uint32_t pbi_xstatus;
  uint32_t pbi_pid;
  uint32_t pbi_ppid;
  uid_t pbi_uid;
  gid_t pbi_gid;
  uid_t pbi_ruid;
  gid_t pbi_rgid;
  uid_t pbi_svuid;
  gid_t pbi_svgid;
  uint32_t rfu_1;
  char pbi_comm[MAXCOMLEN];
  char pbi_name[2 * MAXCOMLEN];
  uint32_t pbi_nfiles;
  uint32_t pbi_pgid;
  uint32_t pbi_pjobc;
  uint32_t e_tdev;
  uint32_t e_tpgid;
  int32_t pbi_nice;
  uint64_t pbi_start_tvsec;
  uint64_t pbi_start_tvusec;
};

/// Fills `buffer` with the record of `flavor` for `pid`; gives the number of bytes written, or
/// 0 or less when there is no such process or the flavor or buffer size is not supported.
int proc_pidinfo(int pid, int flavor, uint64_t arg, void* buffer, int buffersize);
