// How fast R processes read their shares of one file: MPI-IO (MPI_File_read_at) against pread.
// Under MPI_THREAD_FUNNELED only one thread per process may call MPI-IO, while pread serves
// every thread of the team at once; both are timed, from one thread and from T threads.
//
//   mpirun -n R mpi_read_bench FILE [THREADS [BLOCK_KB]]
//
// Prints, for process 0, the aggregate GB/s of all processes for each way of reading.
#include <fcntl.h>
#include <mpi.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

double Seconds() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Reads [begin, end) in blocks, `threads` threads taking every threads-th block; returns bytes.
uint64_t PreadShare(int file, uint64_t begin, uint64_t end, uint64_t block, int threads) {
  std::vector<std::thread> team;
  std::vector<uint64_t> got(static_cast<size_t>(threads));
  for (int t = 0; t < threads; ++t)
    team.emplace_back([&, t] {
      std::vector<char> buffer(block);
      for (uint64_t at = begin + static_cast<uint64_t>(t) * block; at < end;
           at += static_cast<uint64_t>(threads) * block) {
        const ssize_t n = pread(file, buffer.data(), std::min(block, end - at), static_cast<off_t>(at));
        if (n > 0) got[static_cast<size_t>(t)] += static_cast<uint64_t>(n);
      }
    });
  for (std::thread& thread : team) thread.join();
  uint64_t total = 0;
  for (uint64_t n : got) total += n;
  return total;
}

uint64_t MpiIoShare(const char* path, uint64_t begin, uint64_t end, uint64_t block) {
  MPI_File file;
  MPI_File_open(MPI_COMM_SELF, path, MPI_MODE_RDONLY, MPI_INFO_NULL, &file);
  std::vector<char> buffer(block);
  uint64_t total = 0;
  for (uint64_t at = begin; at < end; at += block) {
    MPI_Status status;
    MPI_File_read_at(file, static_cast<MPI_Offset>(at), buffer.data(), static_cast<int>(std::min(block, end - at)),
                     MPI_BYTE, &status);
    int count = 0;
    MPI_Get_count(&status, MPI_BYTE, &count);
    total += static_cast<uint64_t>(count);
  }
  MPI_File_close(&file);
  return total;
}

}  // namespace

int main(int argumentCount, char** argumentVector) {
  int provided = 0;
  MPI_Init_thread(&argumentCount, &argumentVector, MPI_THREAD_FUNNELED, &provided);
  int rank = 0, ranks = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &ranks);
  if (argumentCount < 2) {
    if (rank == 0) std::fprintf(stderr, "usage: mpirun -n R mpi_read_bench FILE [THREADS [BLOCK_KB]]\n");
    MPI_Finalize();
    return 2;
  }
  const char* path = argumentVector[1];
  const int threads = argumentCount > 2 ? std::atoi(argumentVector[2]) : 5;
  const uint64_t block = (argumentCount > 3 ? std::strtoull(argumentVector[3], nullptr, 10) : 8192) << 10;
  const int file = open(path, O_RDONLY);
  const auto size = static_cast<uint64_t>(lseek(file, 0, SEEK_END));
  const uint64_t begin = size * static_cast<uint64_t>(rank) / static_cast<uint64_t>(ranks);
  const uint64_t end = size * static_cast<uint64_t>(rank + 1) / static_cast<uint64_t>(ranks);

  struct Way {
    const char* Name;
    int Kind;  // 0 MPI-IO, 1 pread from one thread, 2 pread from the team
  };
  for (const Way& way : {Way{"MPI_File_read_at, 1 thread", 0}, Way{"pread, 1 thread", 1}, Way{"pread, team", 2}}) {
    // The first pass warms the cache (or the file system's client); the second is timed.
    for (int pass = 0; pass < 2; ++pass) {
      MPI_Barrier(MPI_COMM_WORLD);
      const double start = Seconds();
      const uint64_t bytes = way.Kind == 0   ? MpiIoShare(path, begin, end, block)
                             : way.Kind == 1 ? PreadShare(file, begin, end, block, 1)
                                             : PreadShare(file, begin, end, block, threads);
      MPI_Barrier(MPI_COMM_WORLD);
      const double seconds = Seconds() - start;
      uint64_t all = 0;
      MPI_Reduce(&bytes, &all, 1, MPI_UINT64_T, MPI_SUM, 0, MPI_COMM_WORLD);
      if (rank == 0 && pass == 1)
        std::printf("%-28s %d processes, %d threads each, %4llu KB blocks: %6.2f GB/s\n", way.Name, ranks,
                    way.Kind == 2 ? threads : 1, static_cast<unsigned long long>(block >> 10), all / seconds / 1e9);
    }
  }
  close(file);
  MPI_Finalize();
  return 0;
}
