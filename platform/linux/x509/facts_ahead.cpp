#include "platform/linux/x509/facts_ahead.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <thread>

#include "platform/linux/x509/health.h"
#include "platform/linux/x509/issuer_index.h"
#include "platform/linux/x509/trust_store.h"
#include "platform/shared/unfinished.h"

namespace platform {
namespace {

// Four threads take a store of 10,000 certificates' facts from 200 ms to
// 60; more gain little, and each holds an index of the store's names.
constexpr std::size_t MOST_THREADS = 4;
// Fewer certificates a thread than this are not worth its start.
constexpr std::size_t LEAST_A_THREAD = 8;

struct Work {
    Store* store = nullptr;
    std::atomic<std::size_t> next{0};
};

// Each thread with an index of its own: the store's caches parses, and is
// not to be shared. Out of memory a thread gives up, and what it did not
// read is read when asked (where the run's own thread meets the same).
void read_some(Work& work) {
    Store& store = *work.store;
    try {
        IssuerIndex index(*store.certificates.front());
        for (std::size_t i; (i = work.next.fetch_add(1)) < store.certificates.size();) {
            Certificate& certificate = *store.certificates[i];
            auto facts = std::make_unique<CertificateFacts>();
            if (read_quick_facts(certificate, *facts, index)) certificate.facts_ahead = std::move(facts);
        }
    } catch (const std::bad_alloc&) {
    }
}

void* thread_main(void* work) {
    unfinished::give_up_without_memory();
    read_some(*static_cast<Work*>(work));
    return nullptr;
}

}  // namespace

void read_facts_ahead(Store& store) {
    std::size_t count = store.certificates.size();
    std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
    std::size_t threads = std::min({MOST_THREADS, processors, count / LEAST_A_THREAD});
    if (threads < 2) return;
    // Made once, here: the threads only look in it.
    trust_store();
    Work work;
    work.store = &store;
    // Small stacks, as the watchdog's: under a tight address-space limit
    // the default 8 MiB may not be had, and this thread reads the rest.
    pthread_t started[MOST_THREADS];
    std::size_t running = 0;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) == 0) {
        if (pthread_attr_setstacksize(&attributes, 512 * 1024) == 0) {
            while (running + 1 < threads && pthread_create(&started[running], &attributes, thread_main, &work) == 0) {
                ++running;
            }
        }
        pthread_attr_destroy(&attributes);
    }
    read_some(work);
    for (std::size_t i = 0; i < running; ++i) pthread_join(started[i], nullptr);
}

}  // namespace platform
