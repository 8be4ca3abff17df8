#pragma once

// Brings the program to the front, taking focus from other applications: the
// most recently shown of its visible windows is raised and activated.
namespace ApplicationActivation {

void activate();

}  // namespace ApplicationActivation
