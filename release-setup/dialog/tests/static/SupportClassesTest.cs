// Runs the dialog's support operations that need no window: the background line read, image
// scaling and rounded paths. Standard input must carry, after a delay, the line "first", a
// line of LongLength "x" characters, and then end.
using System;
using System.Collections.Generic;
using System.Drawing;
using System.Drawing.Drawing2D;
using System.Threading.Tasks;

public static class SupportClassesTest
{
    const int LongLength = 200000;
    static readonly List<string> failures = new List<string>();
    static int passed;

    static void Check(bool condition, string what)
    {
        if (condition)
        {
            passed++;
        }
        else
        {
            failures.Add(what);
            Console.WriteLine("not ok: " + what);
        }
    }

    static void ReadReplyReadsLinesOffTheCallingThread()
    {
        Task<string> first = SetupNative.ReadReply();
        Check(!first.IsCompleted, "ReadReply returns before its line has arrived");
        Check(first.Wait(10000) && first.Result == "first", "ReadReply gives the first line without its LF");
        Task<string> second = SetupNative.ReadReply();
        Check(second.Wait(10000) && second.Result == new string('x', LongLength), "ReadReply gives a long line whole");
        Task<string> end = SetupNative.ReadReply();
        Check(end.Wait(10000) && end.Result == null, "ReadReply gives nothing at the end of input");
    }

    static bool Near(Color color, int r, int g, int b)
    {
        return Math.Abs(color.R - r) < 40 && Math.Abs(color.G - g) < 40 && Math.Abs(color.B - b) < 40;
    }

    static void ScaleDrawsTheImageIntoANewSquare()
    {
        using (Bitmap source = new Bitmap(16, 8))
        {
            for (int x = 0; x < 16; x++)
            {
                for (int y = 0; y < 8; y++)
                {
                    source.SetPixel(x, y, x < 8 ? Color.Red : Color.Blue);
                }
            }
            using (Bitmap scaled = SetupNative.Scale(source, 48))
            {
                Check(scaled.Width == 48 && scaled.Height == 48, "Scale gives a square of the asked size");
                Check(Near(scaled.GetPixel(6, 24), 255, 0, 0), "Scale keeps the left half red");
                Check(Near(scaled.GetPixel(42, 24), 0, 0, 255), "Scale keeps the right half blue");
                Check(Near(scaled.GetPixel(6, 2), 255, 0, 0) && Near(scaled.GetPixel(42, 45), 0, 0, 255),
                    "Scale stretches the image over the whole square");
            }
            using (Bitmap scaled = SetupNative.Scale(source, 1))
            {
                Check(scaled.Width == 1 && scaled.Height == 1, "Scale to one pixel");
            }
        }
    }

    // Points keep a pixel or more from every edge: the rasteriser behind IsVisible rounds.
    static void RoundedRoundsTheCorners()
    {
        using (GraphicsPath pill = SetupNative.Rounded(new RectangleF(10, 20, 200, 40), 20))
        {
            RectangleF bounds = pill.GetBounds();
            Check(Math.Abs(bounds.X - 10) < 0.01 && Math.Abs(bounds.Y - 20) < 0.01 &&
                Math.Abs(bounds.Width - 200) < 0.01 && Math.Abs(bounds.Height - 40) < 0.01,
                "Rounded keeps to its area");
            Check(!pill.IsVisible(12, 22) && !pill.IsVisible(208, 58) && !pill.IsVisible(12, 58),
                "a pill leaves its corners out");
            Check(pill.IsVisible(13, 40) && pill.IsVisible(207, 40) && pill.IsVisible(110, 22),
                "a pill reaches its ends and edges");
        }
        using (GraphicsPath card = SetupNative.Rounded(new RectangleF(0, 0, 200, 80), 10))
        {
            Check(!card.IsVisible(1, 1) && card.IsVisible(5, 5) && card.IsVisible(30, 1) && card.IsVisible(1, 40),
                "a small radius rounds only the corner");
        }
        using (GraphicsPath wide = SetupNative.Rounded(new RectangleF(0, 0, 200, 40), 1000))
        {
            Check(!wide.IsVisible(3, 3) && wide.IsVisible(100, 20) && wide.IsVisible(100, 2) && wide.IsVisible(3, 20),
                "a radius beyond the height gives a pill, not a circle");
        }
        using (GraphicsPath square = SetupNative.Rounded(new RectangleF(0, 0, 30, 30), 0))
        {
            Check(square.IsVisible(1, 1) && square.IsVisible(28, 28), "no radius gives the rectangle");
        }
    }

    public static int Main()
    {
        ReadReplyReadsLinesOffTheCallingThread();
        ScaleDrawsTheImageIntoANewSquare();
        RoundedRoundsTheCorners();
        Console.WriteLine("support classes: " + passed + " passed, " + failures.Count + " failed");
        return failures.Count == 0 ? 0 : 1;
    }
}
