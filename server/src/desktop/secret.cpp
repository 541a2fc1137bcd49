#include "server/src/desktop/secret.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>

namespace quorix {

std::shared_ptr<const LockedSecret> LockedSecret::copy_of(std::string_view text) {
  std::shared_ptr<LockedSecret> s(new (std::nothrow) LockedSecret());
  if (!s) return nullptr;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t want = std::max<std::size_t>(text.size(), 1);
  const std::size_t len = (want + page - 1) / page * page;
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  s->data_ = static_cast<char*>(p);
  s->mapped_ = len;
  s->locked_ = ::mlock(p, len) == 0;
  (void)::madvise(p, len, MADV_DONTDUMP);
  std::memcpy(s->data_, text.data(), text.size());
  s->size_ = text.size();
  return s;
}

LockedSecret::~LockedSecret() {
  if (!data_) return;
  ::explicit_bzero(data_, mapped_);
  if (locked_) ::munlock(data_, mapped_);
  ::munmap(data_, mapped_);
}

}  // namespace quorix
