#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// Starts the real program; each run gets its own runtime folder so tests never
// meet an instance the user has open.
class InstanceTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir runtime_;

  void Start(QProcess& p) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", runtime_.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    p.setProcessEnvironment(env);
    p.setProgram(TINTAVO_EXE);
    p.start();
    QVERIFY(p.waitForStarted(10000));
  }

  // True once the process holds an exclusive file lock (as /proc/locks lists it).
  static bool HoldsLock(qint64 pid) {
    QFile locks("/proc/locks");
    if (!locks.open(QIODevice::ReadOnly)) return false;
    const QByteArray wanted = " " + QByteArray::number(pid) + " ";
    for (const QByteArray& line : locks.readAll().split('\n'))
      if (line.contains("FLOCK") && line.contains("WRITE") && line.contains(wanted)) return true;
    return false;
  }

  static void Stop(QProcess& p) {
    p.terminate();
    if (!p.waitForFinished(10000)) {
      p.kill();
      p.waitForFinished(10000);
    }
  }

 private slots:
  void initTestCase() { QVERIFY(runtime_.isValid()); }

  void secondStartLeavesAtOnceAndTheFirstKeepsRunning() {
    QProcess first;
    Start(first);
    QTRY_VERIFY_WITH_TIMEOUT(HoldsLock(first.processId()), 10000);
    QVERIFY(QFile::exists(runtime_.filePath("velmora_Tintavo")));

    QProcess second;
    Start(second);
    QVERIFY(second.waitForFinished(10000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QVERIFY(second.readAllStandardOutput().isEmpty());
    QCOMPARE(first.state(), QProcess::Running);

    // Once the first has gone, however it ended, a new start runs.
    first.kill();
    QVERIFY(first.waitForFinished(10000));
    QProcess third;
    Start(third);
    QTRY_VERIFY_WITH_TIMEOUT(HoldsLock(third.processId()), 10000);
    QCOMPARE(third.state(), QProcess::Running);
    Stop(third);
  }
};

QTEST_GUILESS_MAIN(InstanceTest)
#include "instance_test.moc"
