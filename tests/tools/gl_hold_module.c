/* A stand-in for the GL library that a test hands SDL (SDL_OPENGL_LIBRARY):
 * every call goes on to the system's libGL, which it links, but the calling
 * thread is held at one point of the window's or the renderer's making
 * until the test lets it go, as software GL on a busy machine holds the
 * client's main thread there for seconds:
 *   CG_GL_HOLD=window    the first visual chosen (the window's making)
 *   CG_GL_HOLD=renderer  the GL renderer's first drawing function looked
 *                        up (the renderer's making, its context made)
 * Arriving there it makes CG_GL_HOLD_DIR/held; it goes on once
 * CG_GL_HOLD_DIR/release exists, or after five minutes.
 *
 * Built without sanitizers: the shipped client loads it too. */
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef void *(*ProcAddress)(const unsigned char *name);
typedef void *(*ChooseVisualFn)(void *display, int screen, int *attributes);
typedef void *(*ChooseFbConfigFn)(void *display, int screen, const int *attributes, int *count);

/* libGL's own, linked: the library stays among this one's dependencies, where
 * SDL looks up what it does not ask for by address. */
extern void *glXChooseVisual(void *display, int screen, int *attributes);
extern void *glXChooseFBConfig(void *display, int screen, const int *attributes, int *count);

static int g_held;

static void HoldAt(const char *point)
{
	const char *wanted = getenv("CG_GL_HOLD");
	const char *dir = getenv("CG_GL_HOLD_DIR");
	if (wanted == NULL || dir == NULL || strcmp(wanted, point) != 0) return;
	if (__atomic_exchange_n(&g_held, 1, __ATOMIC_SEQ_CST)) return;
	char path[4096];
	snprintf(path, sizeof path, "%s/held", dir);
	const int fd = open(path, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
	if (fd >= 0) close(fd);
	snprintf(path, sizeof path, "%s/release", dir);
	for (int i = 0; i < 300 * 200 && access(path, F_OK) != 0; ++i) usleep(5000);
}

static ProcAddress RealProcAddress(void)
{
	static ProcAddress real;
	if (real == NULL) {
		void *gl = dlopen("libGL.so.1", RTLD_NOW | RTLD_NOLOAD);
		if (gl != NULL) real = (ProcAddress)dlsym(gl, "glXGetProcAddressARB");
	}
	return real;
}

static void *HeldChooseVisual(void *display, int screen, int *attributes)
{
	HoldAt("window");
	return glXChooseVisual(display, screen, attributes);
}

static void *HeldChooseFbConfig(void *display, int screen, const int *attributes, int *count)
{
	HoldAt("window");
	return glXChooseFBConfig(display, screen, attributes, count);
}

__attribute__((visibility("default"))) void *glXGetProcAddressARB(const unsigned char *name)
{
	const char *text = (const char *)name;
	if (strcmp(text, "glXChooseVisual") == 0) return (void *)HeldChooseVisual;
	if (strcmp(text, "glXChooseFBConfig") == 0) return (void *)HeldChooseFbConfig;
	/* The first of the GL renderer's functions, looked up once its context
	 * is made; the window's making looks up glX functions and a few
	 * queries only. */
	if (strcmp(text, "glBegin") == 0) HoldAt("renderer");
	ProcAddress real = RealProcAddress();
	return real != NULL ? real(name) : NULL;
}

__attribute__((visibility("default"))) void *glXGetProcAddress(const unsigned char *name)
{
	return glXGetProcAddressARB(name);
}
