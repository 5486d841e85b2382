"""The live plot of Fit.run(live=True): data and fit, residuals and profile, redrawn as the
fit goes."""

import io
import time

import numpy as np

from ._fit import in_notebook, profile_in_units

# redraws a second at most: a PNG of the figure takes tens of milliseconds, and a notebook
# keeps every one it is sent until the cell's output is replaced
MAX_REDRAWS_PER_SECOND = 2


def curve_at(curve_q, curve_r, q):
    """The calculated curve at the data's Q, interpolated in log R where both ends are
    positive (as kelvane-fit's fit column), else linearly; held at the ends."""
    curve_q, curve_r = np.asarray(curve_q), np.asarray(curve_r)
    positive = np.all(curve_r > 0)
    y = np.interp(q, curve_q, np.log(curve_r) if positive else curve_r)
    return np.exp(y) if positive else y


class LivePlot:
    """A figure of the fit's current state, shown in a notebook's output (replaced in place)
    or, outside one, in a matplotlib figure that an interactive backend shows."""

    def __init__(self, fit):
        self.fit = fit
        self.notebook = in_notebook()
        self.shown = None
        self.last = -float("inf")
        if self.notebook:
            # a bare Figure: pyplot's inline backend would show it once more at the cell's end
            from matplotlib.figure import Figure

            self.figure = Figure(figsize=(11, 5))
        else:
            import matplotlib.pyplot as plt

            self.figure = plt.figure(figsize=(11, 5))
        grid = self.figure.add_gridspec(2, 2, height_ratios=(3, 1), width_ratios=(3, 2))
        self.ax_curve = self.figure.add_subplot(grid[0, 0])
        self.ax_res = self.figure.add_subplot(grid[1, 0], sharex=self.ax_curve)
        self.ax_profile = self.figure.add_subplot(grid[:, 1])
        q, r, dr = fit.q, fit.r, fit.dr
        self.ax_curve.errorbar(q, r, yerr=dr, fmt="o", ms=3, lw=1, label="data")
        (self.fit_line,) = self.ax_curve.plot([], [], "-", color="C3", label="fit")
        self.ax_curve.set_yscale("log")
        self.ax_curve.set_ylabel("R")
        self.ax_curve.legend()
        self.ax_res.axhline(0, color="0.6", lw=1)
        (self.res_line,) = self.ax_res.plot([], [], "o", ms=3, color="C3")
        self.ax_res.set_xlabel("Q (1/Å)")
        self.ax_res.set_ylabel("(R - fit) / dR")
        (self.profile_line,) = self.ax_profile.plot([], [], color="C3")
        self.ax_profile.set_xlabel("depth (Å)")
        self.ax_profile.set_ylabel("SLD (10⁻⁶ Å⁻²)")
        self.title = self.figure.suptitle("")

    def chain(self, callback):
        """A callback that redraws, then calls the user's."""
        def both(figures):
            self.update(figures)
            if callback is not None:
                callback(figures)
        return both

    def update(self, figures, force=False):
        now = time.monotonic()
        if not force and now - self.last < 1.0 / MAX_REDRAWS_PER_SECOND:
            return
        self.last = now
        fit = self.fit
        depth, density, cq, cr, served = fit._last  # what the poll just served: no second request
        held = fit._scale or 1.0
        cr = cr * held
        self.fit_line.set_data(cq, cr)
        self.res_line.set_data(fit.q, (fit.r - curve_at(cq, cr, fit.q)) / fit.dr)
        self.profile_line.set_data(*profile_in_units(fit.settings, depth, density, served.profile_unit, fit.grid_start))
        for ax in (self.ax_res, self.ax_profile):
            ax.relim()
            ax.autoscale_view()
        self.title.set_text(f"iteration {figures.iteration + 1}   chi2/N {figures.chi_square:.4g}")
        self._show()

    def final(self):
        self.fit._poll()
        self.update(self.fit._last[4], force=True)

    def _show(self):
        if self.notebook:
            from IPython.display import Image, display

            buffer = io.BytesIO()
            self.figure.savefig(buffer, format="png", dpi=80)
            image = Image(data=buffer.getvalue(), format="png")
            if self.shown is None:
                self.shown = display(image, display_id=True)
            else:
                self.shown.update(image)
        else:
            import matplotlib.pyplot as plt

            from matplotlib import rcsetup

            self.figure.canvas.draw_idle()
            if plt.get_backend() in rcsetup.interactive_bk:
                plt.pause(0.001)
