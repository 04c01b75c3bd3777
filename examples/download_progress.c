/* Downloads a URL to a file, with a one-line progress.
 *   download_progress URL FILE
 * Download answers at once: the transfer runs on a thread of the script module, writes FILE.part
 * and renames it to FILE when complete. A thread of ours polls the sizes meanwhile, as a host's
 * user interface would, and ends when the file is there or the download failed. */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include "ZYProtocol.h"

/* Sizes are unsigned 32-bit values read as int; two values are not sizes. */
#define SIZE_UNKNOWN -1 /* GetFileSize: none announced; GetDownloadSize: the download failed */
#define SIZE_4GIB_OR_MORE -2

struct Progress {
    HttpObject* download;
    const char* file;
    int total;  /* GetFileSize, asked before the start */
    int failed; /* set by the thread */
};

static void* showProgress(void* argument) {
    struct Progress* progress = argument;
    const uint32_t total = (uint32_t)progress->total;
    const char* totalText = progress->total == SIZE_UNKNOWN ? "an unknown size" : "4 GiB or more";
    const struct timespec pause = {0, 100 * 1000 * 1000};
    struct stat st;
    for (;; nanosleep(&pause, NULL)) {
        /* The file first: once it is there, the size read after it is the final one. */
        const int complete = stat(progress->file, &st) == 0;
        const int bytes = GetDownloadSize(progress->download);
        const int code = GetLibLastError(); /* one per process: read right after the call */
        if (bytes == SIZE_UNKNOWN || code != LIBERR_NONE) { /* error 0: the download failed */
            fprintf(stderr, "\ndownload_progress: the download failed (error %d)\n", code);
            progress->failed = 1;
            return NULL;
        }
        const uint32_t done = (uint32_t)bytes;
        if (progress->total != SIZE_UNKNOWN && progress->total != SIZE_4GIB_OR_MORE)
            printf("\r%u of %u bytes (%u%%)", (unsigned)done, (unsigned)total,
                   total ? (unsigned)(done * 100ull / total) : 100u);
        else if (bytes == SIZE_4GIB_OR_MORE)
            printf("\r4 GiB or more of %s", totalText);
        else
            printf("\r%u bytes of %s", (unsigned)done, totalText);
        fflush(stdout);
        if (complete) {
            putchar('\n');
            return NULL;
        }
    }
}

/* Starts the download and follows it to its end; 0 when the file is there. */
static int runDownload(HttpObject* download, const char* file) {
    /* The size the server announces: -1 with error 0 when it announces none (or refuses; the
     * download then tells). */
    struct Progress progress = {download, file, GetFileSize(download), 0};
    const int sizeError = GetLibLastError();
    if (sizeError != LIBERR_NONE) {
        fprintf(stderr, "download_progress: GetFileSize failed: error %d\n", sizeError);
        return 1;
    }
    const int started = Download(download, file, NULL); /* no SHA-256 to check */
    const int startError = GetLibLastError();
    if (started != 0 || startError != LIBERR_NONE) {
        fprintf(stderr, "download_progress: Download failed with %d: error %d\n", started, startError);
        return 1;
    }
    pthread_t thread;
    if (pthread_create(&thread, NULL, showProgress, &progress) != 0) {
        fprintf(stderr, "download_progress: no thread for the progress\n");
        StopDownload(download); /* leaves FILE.part */
        return 1;
    }
    pthread_join(thread, NULL);
    return progress.failed;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s URL FILE\n", argv[0]);
        return 2;
    }
    struct stat st;
    if (stat(argv[2], &st) == 0) { /* the file's arrival is what tells that the download ended */
        fprintf(stderr, "download_progress: %s exists; not overwritten\n", argv[2]);
        return 1;
    }
    if (InitializeLib() == 1) {
        fprintf(stderr, "download_progress: the library did not start (is its script module beside it?)\n");
        return 1;
    }
    int status = 1;
    /* No extra headers, no proxy, the default read time-out, no resume. */
    HttpObject* download = GetHttpObject(argv[1], NULL, NULL, 0, 0);
    if (download) {
        status = runDownload(download, argv[2]);
        DestoryHttpObj(download); /* HTTP objects outlive UninitializeLib: release first */
    } else {
        fprintf(stderr, "download_progress: GetHttpObject failed: error %d\n", GetLibLastError());
    }
    UninitializeLib();
    return status;
}
