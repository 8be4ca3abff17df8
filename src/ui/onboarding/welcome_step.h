#pragma once

#include <QWidget>

// The first page of the first-run flow: what Murmela does, in a few lines,
// and how long the setup takes. It has no controls of its own: the flow's
// navigation bar carries "Next" and its header the close button. The page
// looks the same whatever the settings and permissions are.
class WelcomeStep : public QWidget {
    Q_OBJECT
public:
    explicit WelcomeStep(QWidget* parent = nullptr);
};
