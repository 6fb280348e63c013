// The support classes of the dialog script, which compiles them before any window exists.
// C# 5: the compiler of Windows PowerShell 5.1.
using System;
using System.Drawing;
using System.Drawing.Drawing2D;
using System.Drawing.Text;
using System.Runtime.InteropServices;
using System.Threading.Tasks;
using System.Windows.Forms;

public static class SetupNative
{
    [DllImport("shell32.dll", CharSet = CharSet.Unicode, EntryPoint = "SetCurrentProcessExplicitAppUserModelID")]
    private static extern int NativeSetAppId(string id);

    [DllImport("user32.dll")]
    private static extern IntPtr SetThreadDpiAwarenessContext(IntPtr context);

    [DllImport("user32.dll")]
    private static extern uint GetDpiForWindow(IntPtr window);

    [DllImport("user32.dll", CharSet = CharSet.Unicode)]
    private static extern uint PrivateExtractIcons(string file, int index, int width, int height,
        IntPtr[] icons, int[] ids, uint count, uint flags);

    [DllImport("user32.dll")]
    private static extern bool DestroyIcon(IntPtr icon);

    [DllImport("user32.dll")]
    private static extern IntPtr SendMessage(IntPtr window, int message, IntPtr wparam, IntPtr lparam);

    [DllImport("dwmapi.dll")]
    private static extern int DwmSetWindowAttribute(IntPtr window, int attribute, ref int value, int size);

    [DllImport("uxtheme.dll", CharSet = CharSet.Unicode)]
    private static extern int SetWindowTheme(IntPtr window, string app, string idList);

    [DllImport("user32.dll")]
    private static extern bool SystemParametersInfo(uint action, uint param, ref int value, uint flags);

    // The blocking pipe read runs on a pool thread; the window thread only polls the task.
    public static Task<string> ReadReply()
    {
        return Task.Factory.StartNew<string>(ReadLine, TaskCreationOptions.LongRunning);
    }

    private static string ReadLine()
    {
        return Console.In.ReadLine();
    }

    public static void SetCurrentProcessExplicitAppUserModelID(string id)
    {
        int result = NativeSetAppId(id);
        if (result < 0)
        {
            Marshal.ThrowExceptionForHR(result);
        }
    }

    public static void EnableDpi()
    {
        if (SetThreadDpiAwarenessContext(new IntPtr(-4)) == IntPtr.Zero)
        {
            throw new InvalidOperationException("setup_dpi_unavailable");
        }
    }

    public static int Dpi(Form form)
    {
        return (int)GetDpiForWindow(form.Handle);
    }

    public static Icon LoadIcon(string file, int size)
    {
        IntPtr[] icons = new IntPtr[1];
        int[] ids = new int[1];
        uint found = PrivateExtractIcons(file, 0, size, size, icons, ids, 1, 0);
        if (found == 0 || found == uint.MaxValue || icons[0] == IntPtr.Zero)
        {
            throw new InvalidOperationException("setup icon");
        }
        try
        {
            using (Icon extracted = Icon.FromHandle(icons[0]))
            {
                return (Icon)extracted.Clone();
            }
        }
        finally
        {
            DestroyIcon(icons[0]);
        }
    }

    public static void SetWindowIcon(Form form, Icon icon, bool large)
    {
        SendMessage(form.Handle, 0x80, new IntPtr(large ? 1 : 0), icon.Handle);
    }

    public static void DarkCaption(Form form)
    {
        int on = 1;
        try
        {
            DwmSetWindowAttribute(form.Handle, 20, ref on, sizeof(int));
        }
        catch (DllNotFoundException)
        {
        }
        catch (EntryPointNotFoundException)
        {
        }
    }

    public static void DarkReader(Control control)
    {
        if (SetWindowTheme(control.Handle, "DarkMode_Explorer", null) < 0)
        {
            Console.Error.WriteLine("install.setup display native_scrollbar");
        }
    }

    public static bool Animations()
    {
        int on = 0;
        try
        {
            if (!SystemParametersInfo(0x1042, 0, ref on, 0))
            {
                return true;
            }
        }
        catch (DllNotFoundException)
        {
            return true;
        }
        catch (EntryPointNotFoundException)
        {
            return true;
        }
        return on != 0;
    }

    public static Bitmap Scale(Image image, int size)
    {
        Bitmap scaled = new Bitmap(size, size);
        using (Graphics graphics = Graphics.FromImage(scaled))
        {
            graphics.InterpolationMode = InterpolationMode.HighQualityBicubic;
            graphics.PixelOffsetMode = PixelOffsetMode.HighQuality;
            graphics.DrawImage(image, new Rectangle(0, 0, size, size));
        }
        return scaled;
    }

    public static GraphicsPath Rounded(RectangleF area, float radius)
    {
        GraphicsPath path = new GraphicsPath();
        float box = Math.Min(2 * radius, Math.Min(area.Width, area.Height));
        if (box <= 0)
        {
            path.AddRectangle(area);
            return path;
        }
        path.AddArc(area.X, area.Y, box, box, 180, 90);
        path.AddArc(area.Right - box, area.Y, box, box, 270, 90);
        path.AddArc(area.Right - box, area.Bottom - box, box, box, 0, 90);
        path.AddArc(area.X, area.Bottom - box, box, box, 90, 90);
        path.CloseFigure();
        return path;
    }

    public static void Smooth(Graphics graphics)
    {
        graphics.SmoothingMode = SmoothingMode.AntiAlias;
        graphics.PixelOffsetMode = PixelOffsetMode.HighQuality;
    }

    internal static Color Mix(Color from, Color to, float share)
    {
        return Color.FromArgb(255,
            (int)(from.R + (to.R - from.R) * share),
            (int)(from.G + (to.G - from.G) * share),
            (int)(from.B + (to.B - from.B) * share));
    }
}

public class SetupForm : Form
{
    public Rectangle Card = Rectangle.Empty;
    public float Unit = 1f;
    public Color CardColor = Color.White;
    public Color LineColor = Color.Gray;
    public event Action<int> MonitorDpi;

    public SetupForm()
    {
        SetStyle(ControlStyles.OptimizedDoubleBuffer | ControlStyles.AllPaintingInWmPaint |
            ControlStyles.UserPaint | ControlStyles.ResizeRedraw, true);
        DoubleBuffered = true;
    }

    protected override void OnPaint(PaintEventArgs e)
    {
        base.OnPaint(e);
        if (Card.IsEmpty)
        {
            return;
        }
        SetupNative.Smooth(e.Graphics);
        using (GraphicsPath path = SetupNative.Rounded(Card, 16 * Unit))
        using (SolidBrush fill = new SolidBrush(CardColor))
        using (Pen outline = new Pen(LineColor, Unit))
        {
            e.Graphics.FillPath(fill, path);
            e.Graphics.DrawPath(outline, path);
        }
    }

    protected override void WndProc(ref Message m)
    {
        base.WndProc(ref m);
        Action<int> listeners = MonitorDpi;
        if (m.Msg == 0x02E0 && listeners != null)
        {
            listeners((int)(m.WParam.ToInt64() & 0xFFFF));
        }
    }
}

public class SetupBar : ProgressBar
{
    public Color Track = Color.LightGray;
    public Color From = Color.Navy;
    public Color To = Color.RoyalBlue;
    public Color Glow = Color.White;
    public const int Pass = 1600;
    private readonly Timer animation = new Timer();

    public SetupBar()
    {
        SetStyle(ControlStyles.OptimizedDoubleBuffer | ControlStyles.AllPaintingInWmPaint |
            ControlStyles.UserPaint, true);
        animation.Interval = 30;
        animation.Tick += delegate { Invalidate(); };
    }

    public bool Working
    {
        get { return animation.Enabled; }
        set
        {
            if (value && SetupNative.Animations())
            {
                animation.Start();
            }
            else
            {
                animation.Stop();
            }
            Invalidate();
        }
    }

    protected override void WndProc(ref Message m)
    {
        base.WndProc(ref m);
        if (m.Msg == 0x402)
        {
            Invalidate();
        }
    }

    protected override void OnPaint(PaintEventArgs e)
    {
        Graphics graphics = e.Graphics;
        graphics.Clear(BackColor);
        SetupNative.Smooth(graphics);
        RectangleF area = ClientRectangle;
        if (area.Width <= 0 || area.Height <= 0)
        {
            return;
        }
        float radius = area.Height / 2;
        using (GraphicsPath track = SetupNative.Rounded(area, radius))
        using (SolidBrush trackFill = new SolidBrush(Track))
        {
            graphics.FillPath(trackFill, track);
        }
        if (Value <= Minimum || Maximum <= Minimum)
        {
            return;
        }
        float width = Math.Max(area.Height, area.Width * (Value - Minimum) / (Maximum - Minimum));
        RectangleF finished = new RectangleF(area.X, area.Y, Math.Min(width, area.Width), area.Height);
        using (GraphicsPath done = SetupNative.Rounded(finished, radius))
        {
            using (LinearGradientBrush fill = new LinearGradientBrush(area, From, To, LinearGradientMode.Horizontal))
            {
                graphics.FillPath(fill, done);
            }
            if (!Working)
            {
                return;
            }
            float band = 14 * area.Height;
            float phase = ((Environment.TickCount & int.MaxValue) % Pass) / (float)Pass;
            RectangleF light = new RectangleF(area.X + (finished.Width + band) * phase - band, area.Y, band, area.Height);
            using (LinearGradientBrush glow = new LinearGradientBrush(light, Color.FromArgb(0, Glow), Color.FromArgb(0, Glow), LinearGradientMode.Horizontal))
            {
                ColorBlend blend = new ColorBlend(3);
                blend.Colors = new Color[] { Color.FromArgb(0, Glow), Color.FromArgb(170, Glow), Color.FromArgb(0, Glow) };
                blend.Positions = new float[] { 0f, 0.5f, 1f };
                glow.InterpolationColors = blend;
                GraphicsState saved = graphics.Save();
                graphics.SetClip(done);
                graphics.IntersectClip(light);
                graphics.FillPath(glow, done);
                graphics.Restore(saved);
            }
        }
    }

    protected override void Dispose(bool disposing)
    {
        if (disposing)
        {
            animation.Dispose();
        }
        base.Dispose(disposing);
    }
}

public class SetupButton : Button
{
    public const int Margin96 = 4;
    public Color From = Color.Navy;
    public Color To = Color.RoyalBlue;
    public Color Hover = Color.CornflowerBlue;
    public Color Ink = Color.White;
    public Color OffFill = Color.LightGray;
    public Color OffInk = Color.Gray;
    public Color Ring = Color.RoyalBlue;
    public float Unit = 1f;
    private bool over;
    private bool down;

    public SetupButton()
    {
        SetStyle(ControlStyles.OptimizedDoubleBuffer | ControlStyles.AllPaintingInWmPaint |
            ControlStyles.UserPaint, true);
    }

    private void Mark(ref bool flag, bool value)
    {
        flag = value;
        Invalidate();
    }

    protected override void OnMouseEnter(EventArgs e)
    {
        Mark(ref over, true);
        base.OnMouseEnter(e);
    }

    protected override void OnMouseLeave(EventArgs e)
    {
        Mark(ref over, false);
        base.OnMouseLeave(e);
    }

    protected override void OnMouseDown(MouseEventArgs e)
    {
        Mark(ref down, true);
        base.OnMouseDown(e);
    }

    protected override void OnMouseUp(MouseEventArgs e)
    {
        Mark(ref down, false);
        base.OnMouseUp(e);
    }

    protected override void OnKeyDown(KeyEventArgs e)
    {
        if (e.KeyCode == Keys.Space)
        {
            Mark(ref down, true);
        }
        base.OnKeyDown(e);
    }

    protected override void OnKeyUp(KeyEventArgs e)
    {
        Mark(ref down, false);
        base.OnKeyUp(e);
    }

    protected override void OnLostFocus(EventArgs e)
    {
        Mark(ref down, false);
        base.OnLostFocus(e);
    }

    protected override void OnEnabledChanged(EventArgs e)
    {
        Mark(ref down, false);
        base.OnEnabledChanged(e);
    }

    protected override void OnPaint(PaintEventArgs e)
    {
        Graphics graphics = e.Graphics;
        graphics.Clear(Parent != null ? Parent.BackColor : BackColor);
        SetupNative.Smooth(graphics);
        RectangleF client = ClientRectangle;
        float margin = Margin96 * Unit;
        RectangleF face = new RectangleF(client.X + margin, client.Y + margin,
            client.Width - 2 * margin, client.Height - 2 * margin);
        if (face.Width <= 0 || face.Height <= 0)
        {
            return;
        }
        Color first = From;
        Color second = To;
        Color ink = Ink;
        if (!Enabled)
        {
            first = OffFill;
            second = OffFill;
            ink = OffInk;
        }
        else if (down)
        {
            first = SetupNative.Mix(From, Ink, 0.16f);
            second = SetupNative.Mix(To, Ink, 0.16f);
        }
        else if (over)
        {
            first = SetupNative.Mix(From, Hover, 0.5f);
            second = SetupNative.Mix(To, Hover, 0.5f);
        }
        using (GraphicsPath path = SetupNative.Rounded(face, 11 * Unit))
        using (LinearGradientBrush fill = new LinearGradientBrush(face, first, second, 45f))
        {
            graphics.FillPath(fill, path);
        }
        if (Focused && Enabled && ShowFocusCues)
        {
            RectangleF ringArea = new RectangleF(client.X + Unit, client.Y + Unit,
                client.Width - 2 * Unit, client.Height - 2 * Unit);
            using (GraphicsPath ring = SetupNative.Rounded(ringArea, 14 * Unit))
            using (Pen pen = new Pen(Ring, 2 * Unit))
            {
                graphics.DrawPath(pen, ring);
            }
        }
        graphics.TextRenderingHint = TextRenderingHint.ClearTypeGridFit;
        using (StringFormat format = new StringFormat(StringFormatFlags.NoWrap))
        using (SolidBrush lettering = new SolidBrush(ink))
        {
            format.Alignment = StringAlignment.Center;
            format.LineAlignment = StringAlignment.Center;
            format.Trimming = StringTrimming.EllipsisCharacter;
            graphics.DrawString(Text, Font, lettering, Rectangle.Round(face), format);
        }
    }
}
