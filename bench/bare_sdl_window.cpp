// The reference for the start-up benchmark: a bare SDL program that starts
// SDL and opens its window the way the client does (same hints, same
// subsystems, same window flags, OpenGL among them so that the renderer
// keeps the window) and its renderer, then waits for a quit (SIGTERM
// becomes one) and shuts SDL down.
#include <SDL.h>

#include <cstdio>

int main()
{
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    if (SDL_Init(SDL_INIT_EVERYTHING) != 0) return 1;
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "opengl");
    SDL_Window* window = SDL_CreateWindow("bare 0 1280x720", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 1280, 720,
                                          SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_OPENGL);
    if (window == nullptr) return 1;
    SDL_Renderer* renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_ACCELERATED);
    if (renderer != nullptr) {
        SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
        SDL_RenderClear(renderer);
        SDL_RenderPresent(renderer);
    }
    // The benchmark asks it to quit once this is written.
    std::printf("bare: renderer ready\n");
    std::fflush(stdout);
    SDL_Event event;
    while (SDL_WaitEvent(&event) != 0)
        if (event.type == SDL_QUIT) break;
    if (renderer != nullptr) SDL_DestroyRenderer(renderer);
    SDL_DestroyWindow(window);
    SDL_Quit();
    return 0;
}
